"""ConfigLoader: which context schemas load_from_string accepts and the SchemaViolationError it raises.

The reader's rules and every message form are covered case by case by the C++ tests of the
schema core; these check what reaches Python: None on success, the exception type, its one
argument with the "Config Error: " prefix, and the binding's argument errors.
"""

import unittest

from zelvo_core import ConfigLoader, SchemaViolationError

load = ConfigLoader.load_from_string


def error_of(text):
    try:
        load(text)
    except SchemaViolationError as error:
        return error
    raise AssertionError(f"accepted: {text!r}")


class AcceptedTest(unittest.TestCase):
    def test_valid_schemas_return_none(self):
        cases = {
            "empty text": "",
            "comment only": "# nothing here\n",
            "empty context": "context:\n",
            "null context": "context: null\n",
            "empty field spec": "context:\n  global:\n    user:\n",
            "type given as a number": "context: {global: {n: {type: 5}}}\n",
            "full spec": "context:\n  global:\n    user: {type: string, required: false, default: guest}\n"
                                  "  domain:\n    order: {type: int, required: TRUE, default: ~}\n",
            "a field name given twice": "context:\n  global:\n    a: {type: int}\n    a: {type: str}\n",
            "aliases": "context:\n  global: &g {a: {required: false}}\n  domain: *g\n",
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.assertIsNone(load(text))


class RefusedTest(unittest.TestCase):
    def test_messages(self):
        cases = [
            ("contexts: {}\n", "unknown field `contexts`, expected `context` at line 1 column 1"),
            ("context:\n  global:\n    user:\n      typ: int\n",
             "context.global.user: unknown field `typ`, expected one of `type`, `required`, `default` at line 4 column 7"),
            ("context:\n  global: {}\n  global: {}\n", "context: duplicate field `global` at line 3 column 3"),
            ("context: {global: {u: {required: 'true'}}}\n",
             'context.global.u.required: invalid type: string "true", expected a boolean at line 1 column 34'),
            ("context: {global: {u: {required: yes}}}\n",
             'context.global.u.required: invalid type: string "yes", expected a boolean at line 1 column 34'),
            ("context: {global: {u: {type: [a]}}}\n",
             "context.global.u.type: invalid type: sequence, expected a string at line 1 column 30"),
            ("- context\n", "invalid type: sequence, expected struct RootConfig at line 1 column 1"),
            ("context: {}\n---\ncontext: {}\n", "the text holds more than one document; the second starts at line 2 column 1"),
            ("[" * 1001, "more than 1000 nested collections at line 1 column 1001"),
        ]
        for text, message in cases:
            with self.subTest(message):
                error = error_of(text)
                self.assertEqual(error.args, ("Config Error: " + message,))

    def test_alias_bomb_is_refused(self):
        lines = ["a: &a [x, x, x, x, x, x, x, x, x, x]"]
        for previous, name in zip("abcdefgh", "bcdefghi"):
            lines.append(f"{name}: &{name} [" + ", ".join([f"*{previous}"] * 10) + "]")
        error = error_of("\n".join(lines) + "\n")
        self.assertTrue(str(error).startswith("Config Error: aliases expand to more than 100000 nodes"), str(error))

    def test_the_exception_type(self):
        error = error_of("context: 5\n")
        self.assertEqual(type(error).__module__, "zelvo.config")
        self.assertEqual(type(error).__qualname__, "SchemaViolationError")
        self.assertIsInstance(error, Exception)


class BindingTest(unittest.TestCase):
    def test_static_method_and_argument_errors(self):
        self.assertEqual(ConfigLoader.load_from_string.__text_signature__, "(content)")
        self.assertIsNone(ConfigLoader.load_from_string.__doc__)
        self.assertIsNone(load(content="context:\n"))
        cases = [
            ((), {}, "ConfigLoader.load_from_string() missing 1 required positional argument: 'content'"),
            ((b"context:",), {}, "argument 'content': 'bytes' object cannot be converted to 'PyString'"),
            (("", ""), {}, "ConfigLoader.load_from_string() takes 1 positional arguments but 2 were given"),
        ]
        for args, kwargs, message in cases:
            with self.subTest(message), self.assertRaises(TypeError) as caught:
                load(*args, **kwargs)
            self.assertEqual(str(caught.exception), message)

    def test_no_constructor(self):
        with self.assertRaisesRegex(TypeError, "^No constructor defined for ConfigLoader$"):
            ConfigLoader()


if __name__ == "__main__":
    unittest.main()
