"""The module frame: import, registration order, class-level properties, exception types, argument errors."""

import sys
import unittest
import weakref

import zelvo_core
import zelvo_shm

from fakes import run_python
from project import BANNER

# The contents of zelvo_core in registration order, and of zelvo_core.shm in theirs: each with its
# class-level properties (module, text signature, __doc__, subclassable), or None for the
# exceptions, the functions and the `shm` submodule.
REGISTRATION = [
    ("SupervisorCore", ("zelvo_core", "()", "SupervisorCore - The central state manager using references", False)),
    ("SupervisorProxy", (
        "zelvo_core",
        "(target, path=..., read_only=False, transaction=None, is_shadow=False, capabilities=15)",
        "SupervisorProxy - The Gatekeeper for Python object access\n\nUnlike FrozenDict which returns copies, "
        "SupervisorProxy returns\nthe original Python object while intercepting mutations.",
        False,
    )),
    ("ZelvoEngine", ("zelvo_core", "()", "", True)),
    ("Transaction", ("zelvo_core", "(engine=None, write_timeout_ms=5000)", "", False)),
    ("OutboxCollector", ("zelvo_core", None, "Helper to collect outbox messages in Transaction", False)),
    ("WriteTimeoutError", None),
    ("WorkflowEngine", ("builtins", "(yaml_config, max_ops=10000, debug=False)", "", True)),
    ("FSMState", (
        "zelvo_core", None,
        "FSM State for Workflow execution tracking.\nSupports: Pending -> Running -> WaitingIO -> Complete/Failed", False,
    )),
    ("SignalHub", ("zelvo_core", "()", "", False)),
    ("SignalReceiver", ("zelvo_core", None, None, False)),
    ("State", ("builtins", "(data=None, heavy=None, signal=None, version=1, meta_capacity=1000)", "Zelvo v3 Immutable State", True)),
    ("ProcessContext", ("zelvo_core", "(state, local, tx=None)", "Ephemeral Context passed to Process", False)),
    ("FrozenDict", ("builtins", "(data)", "", True)),
    ("OutboxMsg", ("zelvo_core", "(topic, payload)", "", False)),
    ("MetaLogEntry", ("zelvo_core", None, None, False)),
    ("ContextError", None),
    ("ContextGuard", (
        "builtins", "(target, inputs, outputs, path_prefix=None, tx=None, is_admin=False, strict_guards=False)", "", True,
    )),
    ("register_physics_override", None),
    ("clear_physics_overrides", None),
    ("ConfigLoader", ("zelvo_core", None, None, False)),
    ("SchemaViolationError", None),
    ("AuditSystem", ("zelvo_core", "(recipe=None, capacity=1000)", "", True)),
    ("AuditRecipe", ("zelvo_core", "(level=None, threshold_max=3, threshold_min=0, reset_on_success=True)", "", False)),
    ("AuditLevel", (
        "zelvo_core", None,
        "Audit Level per MIGRATION_AUDIT.md\n- S (Stop): Immediate halt on first failure\n- A (Abort): Cancel current "
        "operation, allow retry\n- B (Block): Block after threshold exceeded\n- C (Count): Count only, never block",
        False,
    )),
    ("AuditLogEntry", ("zelvo_core", None, None, False)),
    ("AuditBlockError", None),
    ("AuditAbortError", None),
    ("AuditStopError", None),
    ("AuditWarning", None),
    ("ConflictManager", ("zelvo_core", "(max_retries=5, base_backoff_ms=2)", "Manages conflict resolution policies (Backoff, Priority)", False)),
    ("RetryDecision", ("zelvo_core", None, None, False)),
    ("shm", None),
]
SHM_REGISTRATION = [
    ("BufferDescriptor", (
        "builtins", "(name, size, shape, dtype)",
        'BufferDescriptor: The "Passport" for Zero-Copy Data.\nContains metadata needed for Python to reconstruct a memoryview.',
        False,
    )),
    ("MemoryRegistry", ("builtins", "(session_id)", "", False)),
]

REGISTRATION_ORDER = [name for name, _ in REGISTRATION]
CLASS_TABLE = {name: properties for name, properties in REGISTRATION + SHM_REGISTRATION if properties}

EXCEPTIONS = {
    "WriteTimeoutError": ("zelvo_core", TimeoutError),
    "ContextError": ("zelvo.structures", Exception),
    "SchemaViolationError": ("zelvo.config", Exception),
    "AuditBlockError": ("zelvo_core", RuntimeError),
    "AuditAbortError": ("zelvo_core", RuntimeError),
    "AuditStopError": ("zelvo_core", RuntimeError),
    "AuditWarning": ("zelvo_core", UserWarning),
}


def lookup_class(name):
    if name in dict(SHM_REGISTRATION):
        return getattr(zelvo_core.shm, name)
    return getattr(zelvo_core, name)


class ImportTest(unittest.TestCase):
    def test_registration_order(self):
        self.assertEqual(zelvo_core.__all__, REGISTRATION_ORDER)
        self.assertEqual(zelvo_core.shm.__all__, [name for name, _ in SHM_REGISTRATION])
        self.assertEqual(zelvo_shm.__all__, ["BufferDescriptor"])

    def test_banner_written_once_per_process_to_the_os_stream(self):
        result = run_python(
            "import io, sys\n"
            "sys.stderr = io.StringIO()\n"
            "import zelvo_core\n"
            "first = zelvo_core\n"
            "del sys.modules['zelvo_core']\n"
            "import zelvo_core\n"
            "sys.__stdout__.write(str(first is zelvo_core))\n"
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "True")
        self.assertEqual(result.stderr, BANNER + "\n")

    def test_zelvo_shm_alone_is_silent_and_shares_the_class(self):
        result = run_python(
            "import zelvo_shm\n"
            "print(hasattr(zelvo_shm, 'MemoryRegistry'), zelvo_shm.BufferDescriptor.__module__)\n"
            "import zelvo_core\n"
            "print(zelvo_shm.BufferDescriptor is zelvo_core.shm.BufferDescriptor)\n"
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["False", "builtins", "True"])
        self.assertEqual(result.stderr, BANNER + "\n")  # from zelvo_core only
        self.assertIs(zelvo_shm.BufferDescriptor, zelvo_core.shm.BufferDescriptor)

    def test_shm_is_an_attribute_not_a_package_module(self):
        self.assertEqual(zelvo_core.shm.__name__, "shm")
        self.assertNotIn("zelvo_core.shm", sys.modules)
        with self.assertRaises(ModuleNotFoundError):
            __import__("zelvo_core.shm")
        from zelvo_core import shm
        self.assertIs(shm.MemoryRegistry, zelvo_core.shm.MemoryRegistry)

    def test_outbox_is_bound_nowhere(self):
        self.assertFalse(hasattr(zelvo_core, "Outbox"))

    def test_functions(self):
        for function, signature in ((zelvo_core.register_physics_override, "(path, caps)"),
                                    (zelvo_core.clear_physics_overrides, "()")):
            with self.subTest(function.__name__):
                self.assertEqual(function.__text_signature__, signature)
                self.assertEqual(function.__module__, "zelvo_core")

    def test_second_interpreter_is_refused(self):
        import _interpreters

        config = _interpreters.new_config("legacy")
        for module in ("zelvo_core", "zelvo_shm"):
            with self.subTest(module):
                interpreter = _interpreters.create(config)
                try:
                    code = (f"import sys; sys.path[:0] = {sys.path!r}\n"
                            f"try:\n    import {module}\nexcept ImportError:\n    pass\n"
                            f"else:\n    raise AssertionError('imported')\n")
                    self.assertIsNone(_interpreters.run_string(interpreter, code))
                finally:
                    _interpreters.destroy(interpreter)


class ClassTableTest(unittest.TestCase):
    def test_class_level_properties(self):
        for name, (module, signature, doc, _) in CLASS_TABLE.items():
            with self.subTest(name):
                cls = lookup_class(name)
                self.assertEqual(cls.__module__, module)
                self.assertEqual(cls.__name__, name)
                self.assertEqual(cls.__qualname__, name)
                self.assertEqual(cls.__text_signature__, signature)
                self.assertEqual(cls.__doc__, doc)

    def test_classes_without_constructor(self):
        for name, (_, signature, _, _) in CLASS_TABLE.items():
            if signature is None:
                with self.subTest(name), self.assertRaisesRegex(TypeError, f"^No constructor defined for {name}$"):
                    lookup_class(name)()

    def test_only_the_six_classes_are_subclassable(self):
        for name, (_, _, _, subclassable) in CLASS_TABLE.items():
            with self.subTest(name):
                cls = lookup_class(name)
                if subclassable:
                    self.assertTrue(issubclass(type("Sub", (cls,), {}), cls))
                else:
                    with self.assertRaises(TypeError):
                        type("Sub", (cls,), {})

    def test_only_context_guard_instances_have_a_dict(self):
        for name in CLASS_TABLE:
            with self.subTest(name):
                cls = lookup_class(name)
                self.assertEqual(cls.__dictoffset__ != 0, name == "ContextGuard")
                self.assertNotIn("__weakref__", dir(cls))

    def test_classes_are_not_mappings_or_sequences_for_pattern_matching(self):
        for name in ("FrozenDict", "SupervisorProxy", "ContextGuard"):
            with self.subTest(name):
                cls = lookup_class(name)
                self.assertFalse(cls.__flags__ & (1 << 5 | 1 << 6))  # Py_TPFLAGS_SEQUENCE / MAPPING


class ExceptionTypeTest(unittest.TestCase):
    def test_qualified_names_and_bases(self):
        for name, (module, base) in EXCEPTIONS.items():
            with self.subTest(name):
                cls = getattr(zelvo_core, name)
                self.assertEqual(cls.__module__, module)
                self.assertEqual(cls.__qualname__, name)
                self.assertEqual(cls.__bases__, (base,))
                self.assertIsNone(cls.__doc__)
                self.assertEqual(cls("text").args, ("text",))
        self.assertTrue(issubclass(zelvo_core.WriteTimeoutError, OSError))


class ArgumentErrorTest(unittest.TestCase):
    def setUp(self):
        self.addCleanup(zelvo_core.clear_physics_overrides)

    def test_argument_matching_messages(self):
        register = zelvo_core.register_physics_override
        cases = [
            ((), {}, "register_physics_override() missing 2 required positional arguments: 'path' and 'caps'"),
            (("a",), {}, "register_physics_override() missing 1 required positional argument: 'caps'"),
            (("a", 1, 2), {}, "register_physics_override() takes 2 positional arguments but 3 were given"),
            (("a", 1), {"path": "b"}, "register_physics_override() got multiple values for argument 'path'"),
            (("a", 1), {"other": 1}, "register_physics_override() got an unexpected keyword argument 'other'"),
            ((1, 1), {}, "argument 'path': 'int' object cannot be converted to 'PyString'"),
            (("a", "1"), {}, "argument 'caps': 'str' object cannot be interpreted as an integer"),
            (("a", 1.5), {}, "argument 'caps': 'float' object cannot be interpreted as an integer"),
        ]
        for args, kwargs, message in cases:
            with self.subTest(message), self.assertRaises(TypeError) as caught:
                register(*args, **kwargs)
            self.assertEqual(str(caught.exception), message)

    def test_conversion_type_error_keeps_its_cause(self):
        with self.assertRaises(TypeError) as caught:
            zelvo_core.register_physics_override(b"a", 1)
        self.assertIsInstance(caught.exception.__cause__, TypeError)
        self.assertEqual(str(caught.exception.__cause__), "'bytes' object cannot be converted to 'PyString'")

    def test_integer_width(self):
        cases = [
            (-1, "out of range integral type conversion attempted"),
            (256, "out of range integral type conversion attempted"),
            (2**70, "Python int too large to convert to C long"),
        ]
        for caps, message in cases:
            with self.subTest(caps), self.assertRaises(OverflowError) as caught:
                zelvo_core.register_physics_override("a", caps)
            self.assertEqual(str(caught.exception), message)

    def test_keywords_and_index(self):
        class Index:
            def __index__(self):
                return 7

        zelvo_core.register_physics_override(caps=Index(), path="a.b")
        zelvo_core.register_physics_override("a.b", True)
        self.assertIsNone(zelvo_core.clear_physics_overrides())
        with self.assertRaisesRegex(TypeError, r"takes 0 positional arguments but 1 was given|takes no arguments"):
            zelvo_core.clear_physics_overrides(1)


if __name__ == "__main__":
    unittest.main()
