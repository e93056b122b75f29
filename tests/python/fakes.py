"""Fakes and helpers shared by the tests: duck-typed transactions and schema objects, a Python
run in a child process, the dict changes of the walk-checking tests.

The test files import this module by name. CTest runs each of them with `python -m unittest` from
this folder and a script run by hand has its own folder first on sys.path, so both find it.
"""

import copy
import subprocess
import sys


def run_python(code):
    """`code` run by a fresh interpreter of the same kind, its output captured."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


# Changes made to {"before": 0, "m": <value>, "after": 2} while its "m" is visited, with the fault
# each one gives (None: the walk goes on).
DICT_CHANGES = [
    ("adds a key", lambda d: d.update(added=1), "dictionary changed size during iteration"),
    ("removes a key", lambda d: d.pop("after"), "dictionary changed size during iteration"),
    ("swaps a key not yet visited", lambda d: (d.pop("after"), d.update(new=1)), "dictionary keys changed during iteration"),
    ("swaps a key already visited", lambda d: (d.pop("before"), d.update(new=1)), "dictionary keys changed during iteration"),
    ("moves a key to the end", lambda d: d.update(after=d.pop("after")), None),
]


# Ways for FakeTransaction.get_shadow to answer; each takes the value and its path.
def value_itself(value, path):
    return value


def shallow_copy(value, path):
    return copy.copy(value)


def labelled_by_path(value, path):
    """A dict stands for a new dict that names its path, so a test can tell which read made it."""
    return {"shadow of": path} if isinstance(value, dict) else value


class FakeTransaction:
    """A duck-typed transaction, as SupervisorProxy reaches one: get_shadow and log_delta only.

    Every call is recorded before anything fails. Each log_delta also keeps a deep copy of `watch`
    taken at that moment, which tells whether the report came before or after the target changed.
    `shadow_error` / `log_error` make the matching call raise that exception after recording.
    """

    def __init__(self, shadow=value_itself, shadow_error=None, log_error=None, watch=None):
        self.shadow, self.shadow_error, self.log_error, self.watch = shadow, shadow_error, log_error, watch
        self.shadow_calls, self.deltas, self.snapshots = [], [], []

    def get_shadow(self, value, path):
        self.shadow_calls.append((value, path))
        if self.shadow_error is not None:
            raise self.shadow_error
        return self.shadow(value, path)

    def log_delta(self, path, old, new):
        self.deltas.append((path, old, new))
        self.snapshots.append(copy.deepcopy(self.watch))
        if self.log_error is not None:
            raise self.log_error

    @property
    def shadows(self):
        """The paths of the get_shadow calls, in order."""
        return [path for _, path in self.shadow_calls]

    @property
    def reports(self):
        """The log_delta calls as (path, old, new), in order (the same list as `deltas`)."""
        return self.deltas


class NoLogDelta:
    """A transaction that can make shadows but has no log_delta."""

    def get_shadow(self, value, path):
        return value


class Schema:
    """A schema object: records what model_validate is given, and raises `error` if one is set."""

    def __init__(self, error=None):
        self.error, self.seen = error, []

    def model_validate(self, data):
        self.seen.append(data)
        if self.error:
            raise self.error
        return "ignored"


def increment_by_cas(engine, name, key="count", wait_scale=1 / 1_000_000):
    """A host's retry loop: compare-and-swap `key` + 1 until it lands, waiting as the engine's
    conflict advice says (scaled down, so that tests stay short)."""
    import time

    from zelvo_core import ContextError

    while True:
        state = engine.state
        try:
            engine.compare_and_swap(state.version, {key: state.data[key] + 1}, requester=name)
        except ContextError:
            time.sleep(engine.report_conflict(name).wait_ms * wait_scale)
            continue
        except RuntimeError:  # another thread holds the engine at this instant
            continue
        engine.report_success(name)
        return
