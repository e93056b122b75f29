"""Watching a flaky dependency: count its failures, warn as they approach a limit, then block.

The recipe sets the policy: at the Block level a key's failures are counted, a warning is issued
from the `threshold_min`-th failure on, and `AuditBlockError` is raised once the count passes
`threshold_max`. A success resets the count. A call may escalate on its own: at the Stop level the
first failure halts at once. Every event also lands in the process's audit log.
"""

import warnings

from zelvo_core import AuditBlockError, AuditLevel, AuditRecipe, AuditStopError, AuditSystem, AuditWarning

audit = AuditSystem(AuditRecipe(level=AuditLevel.Block, threshold_max=3, threshold_min=2))


def charge(attempt):
    """A payment call that fails on its first five attempts."""
    if attempt <= 5:
        raise ConnectionError("gateway timed out")
    return "charged"


warnings.simplefilter("always", AuditWarning)
warnings.showwarning = lambda message, category, *rest: print(f"  {category.__name__}: {message}")

for attempt in range(1, 8):
    try:
        print(f"attempt {attempt}:", charge(attempt))
        audit.log_success("gateway")
    except ConnectionError as error:
        print(f"attempt {attempt}: {error}")
        try:
            audit.log_fail("gateway")
        except AuditBlockError as blocked:
            print(f"  {blocked}; switching to the backup gateway")
            break
print("failures counted:", audit.get_count("gateway"))

# A success clears the count, so the next failure starts again from one.
audit.log_success("gateway")
audit.log_fail("gateway")
print("after a success and one more failure:", audit.get_count("gateway"))

# The ledger may not fail even once: this call escalates to Stop whatever the recipe says.
try:
    audit.log_fail("ledger", level=AuditLevel.Stop)
except AuditStopError as stopped:
    print("ledger:", stopped)

audit.log("deploy", "switched to backup gateway")
print("audit log:")
for entry in audit.get_logs():
    print(f"  {entry.key}: {entry.message}")
print("events logged:", audit.get_count_all())
