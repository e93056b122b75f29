"""Checking a process context schema before a deployment uses it.

A schema declares the fields of the "global" and "domain" parts of a process context: each field
has a type name, a required flag (true unless it says otherwise) and an optional default.
`ConfigLoader.load_from_string` accepts a well-formed schema and raises `SchemaViolationError`
naming the offending node and its line and column otherwise.
"""

from zelvo_core import ConfigLoader, SchemaViolationError

SCHEMA = """
context:
  global:
    tenant: {type: string}
    max_retries: {type: int, required: false, default: 3}
  domain:
    cart: {type: list}
    coupon:            # an empty field: a required string
    total:
      type: float
      required: false
      default: 0
"""

MISTAKES = {
    "misspelt key": "context:\n  domain:\n    cart: {typ: list}\n",
    "quoted flag": 'context:\n  domain:\n    cart: {type: list, required: "false"}\n',
    "section twice": "context:\n  global: {}\n  global: {}\n",
    "unknown section": "contexts:\n  global: {}\n",
    "type as a list": "context:\n  domain:\n    cart: {type: [list, tuple]}\n",
    "broken YAML": "context: {global: {}\n",
}

ConfigLoader.load_from_string(SCHEMA)
print("schema accepted")

for mistake, text in MISTAKES.items():
    try:
        ConfigLoader.load_from_string(text)
    except SchemaViolationError as error:
        print(f"{mistake}: {error}")
