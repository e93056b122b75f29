"""The type stubs beside the modules against the modules themselves: every public class, method,
getter, function and exception, with the parameter names, kinds and defaults of the modules' own
text signatures."""

import ast
import copy
import inspect
import keyword
import types
import unittest
from pathlib import Path

import zelvo_core
import zelvo_shm

BASETYPE = 1 << 10  # Py_TPFLAGS_BASETYPE: Python classes may derive from the class
# What every class's dict holds without a stub declaring it.
IMPLICIT = {"__new__", "__doc__", "__module__", "__dict__"}
# A rich comparison slot brings all six operators; the classes answer only == and != (the orderings
# give NotImplemented), so the stubs declare those two.
ORDERINGS = {"__lt__", "__le__", "__gt__", "__ge__"}
# Classes the stubs name that the modules bind under no name, and where the live class is found.
UNBOUND = {"_Outbox": lambda: type(zelvo_core.ProcessContext(zelvo_core.State(), {}).outbox)}


def stub_tree(module):
    path = Path(module.__file__).with_name(module.__name__ + ".pyi")
    return ast.parse(path.read_text(encoding="utf-8"), filename=str(path))


def decorators(node):
    return {ast.unparse(decorator) for decorator in getattr(node, "decorator_list", [])}


def stub_members(body):
    """Name -> node of a module or class body; a property's setter does not replace its getter."""
    members = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            members.setdefault(node.name, node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            members[node.target.id] = node
        elif isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            members[node.targets[0].id] = node
    return members


def stub_parameters(function):
    arguments = function.args
    positional = [(a, inspect.Parameter.POSITIONAL_ONLY) for a in arguments.posonlyargs]
    positional += [(a, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in arguments.args]
    defaults = [inspect.Parameter.empty] * (len(positional) - len(arguments.defaults))
    defaults += [ast.literal_eval(default) for default in arguments.defaults]
    parameters = [(a.arg, kind, default) for (a, kind), default in zip(positional, defaults)]
    if arguments.vararg:
        parameters.append((arguments.vararg.arg, inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.empty))
    for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
        value = inspect.Parameter.empty if default is None else ast.literal_eval(default)
        parameters.append((argument.arg, inspect.Parameter.KEYWORD_ONLY, value))
    if arguments.kwarg:
        parameters.append((arguments.kwarg.arg, inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty))
    return parameters


def live_parameters(obj):
    return [(p.name, p.kind, p.default) for p in inspect.signature(obj).parameters.values()]


def typed(parameters):
    """Parameters with their defaults' types, so that a default of 0 does not pass for False."""
    return [(name, kind, type(default), default) for name, kind, default in parameters]


def signature_text(parameters):
    return str(inspect.Signature([inspect.Parameter(name, kind, default=default) for name, kind, default in parameters]))


class Drift:
    """Collects every difference between a module and its stub, each as one line naming the member."""

    def __init__(self):
        self.problems = []

    def note(self, where, text):
        self.problems.append(f"{where}: {text}")

    def module(self, module, tree):
        self.tree = tree
        members = stub_members(tree.body)
        declared_all = members.get("__all__")
        if declared_all is None or ast.literal_eval(declared_all.value) != module.__all__:
            self.note(module.__name__, "the stub's __all__ differs from the module's")
        for name in module.__all__:
            self.member(getattr(module, name), members.get(name), name)
        for name, node in members.items():
            if name in UNBOUND:
                self.live_class(UNBOUND[name](), node, name)
            elif not name.startswith("_") and name not in module.__all__:
                self.note(name, "in the stub, not in the module")

    def member(self, live, node, where):
        if node is None:
            return self.note(where, "not in the stub")
        if isinstance(node, ast.Assign):  # an alias: `Name = other.Name`
            node = resolve_alias(node, self.tree)
        if isinstance(live, types.ModuleType):
            return self.submodule(live, node, where)
        if isinstance(live, type):
            return self.live_class(live, node, where)
        self.function(live, node, where)

    def submodule(self, module, node, where):
        if not isinstance(node, ast.ClassDef):
            return self.note(where, "a submodule, stubbed as a class body")
        members = stub_members(node.body)
        members.pop("__all__", None)
        for name in module.__all__:
            self.member(getattr(module, name), members.get(name), f"{where}.{name}")
        for name in members.keys() - set(module.__all__):
            self.note(f"{where}.{name}", "in the stub, not in the module")

    def function(self, live, node, where, live_self=False, stub_self=False):
        """Compares parameters; `live_self` and `stub_self` say which side lists self first."""
        if not isinstance(node, ast.FunctionDef) or "property" in decorators(node):
            return self.note(where, "a function or method, not stubbed as one")
        try:
            expected = live_parameters(live)[live_self:]
        except ValueError:
            return self.note(where, "has no text signature")
        declared = stub_parameters(node)[stub_self:]
        if typed(declared) != typed(expected):
            self.note(where, f"{signature_text(declared)} in the stub, {signature_text(expected)} in the module")

    def live_class(self, cls, node, where):
        if not isinstance(node, ast.ClassDef):
            return self.note(where, "a class, not stubbed as one")
        if issubclass(cls, BaseException):
            bases = [ast.unparse(base) for base in node.bases]
            if bases != [base.__name__ for base in cls.__bases__]:
                self.note(where, f"bases {bases} in the stub, {cls.__bases__} in the module")
            return
        if ("final" in decorators(node)) == bool(cls.__flags__ & BASETYPE):
            self.note(where, "@final in the stub must match that Python classes cannot derive from it")
        members = stub_members(node.body)
        constructor = members.pop("__init__", None)
        if (constructor is None) != (cls.__text_signature__ is None):
            self.note(where, "a stubbed __init__ must match that the class has a constructor")
        elif constructor is not None:
            self.function(cls, constructor, f"{where}()", stub_self=True)
        live = {name for name in cls.__dict__ if name not in IMPLICIT | ORDERINGS and not keyword.iskeyword(name)}
        for name in sorted(live - members.keys()):
            self.note(f"{where}.{name}", "not in the stub")
        for name in sorted(members.keys() - live):
            self.note(f"{where}.{name}", "in the stub, not in the module")
        for name in sorted(live & members.keys()):
            self.attribute(cls, cls.__dict__[name], members[name], f"{where}.{name}")

    def attribute(self, cls, value, node, where):
        class_variable = isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation).startswith("ClassVar")
        if value is None or isinstance(value, cls):  # `__hash__ = None`, or a member such as FSMState.Pending
            if not class_variable:
                self.note(where, "a class attribute, stubbed as a ClassVar")
        elif inspect.isgetsetdescriptor(value) or inspect.ismemberdescriptor(value):
            if class_variable or not (isinstance(node, ast.AnnAssign) or "property" in decorators(node)):
                self.note(where, "a getter, stubbed as a property or an instance attribute")
        elif isinstance(value, staticmethod):
            if "staticmethod" not in decorators(node):
                self.note(where, "a static method, stubbed with @staticmethod")
            self.function(value.__func__, node, where)
        else:
            self.function(value, node, where, live_self=True, stub_self=True)


def resolve_alias(node, tree):
    """The class that a stub alias such as `BufferDescriptor = _shm.BufferDescriptor` names, where
    `_shm` was imported from another module's stub."""
    chain = ast.unparse(node.value).split(".")
    for statement in tree.body:
        if isinstance(statement, ast.ImportFrom):
            for alias in statement.names:
                if (alias.asname or alias.name) == chain[0]:
                    target = stub_members(stub_tree(__import__(statement.module)).body)[alias.name]
                    for name in chain[1:]:
                        target = stub_members(target.body)[name]
                    return target
    return node


class StubTest(unittest.TestCase):
    def test_stubs_match_the_modules(self):
        for module in (zelvo_core, zelvo_shm):
            with self.subTest(module=module.__name__):
                drift = Drift()
                drift.module(module, stub_tree(module))
                self.assertEqual(drift.problems, [])

    def test_the_comparison_finds_drift(self):
        def members_of(tree, name):
            return next(node for node in tree.body if getattr(node, "name", None) == name).body

        def drop(tree, cls, member):
            body = members_of(tree, cls)
            body[:] = [node for node in body if getattr(node, "name", None) != member]

        def change_default(tree):
            transaction = next(n for n in members_of(tree, "ZelvoEngine") if getattr(n, "name", "") == "transaction")
            transaction.args.defaults[0] = ast.Constant(500)

        def unfinal(tree):
            next(node for node in tree.body if getattr(node, "name", None) == "RetryDecision").decorator_list.clear()

        def add_method(tree):
            members_of(tree, "SignalHub").append(ast.parse("def close(self) -> None: ...").body[0])

        cases = [
            ("a method the stub lacks", lambda tree: drop(tree, "SupervisorCore", "keys"), "SupervisorCore.keys"),
            ("a getter the stub lacks", lambda tree: drop(tree, "State", "heavy"), "State.heavy"),
            ("a default changed", change_default, "ZelvoEngine.transaction"),
            ("a class made open", unfinal, "RetryDecision"),
            ("a method the module lacks", add_method, "SignalHub.close"),
            ("a submodule member lacking", lambda tree: drop(tree, "shm", "MemoryRegistry"), "shm.MemoryRegistry"),
        ]
        pristine = stub_tree(zelvo_core)
        for name, mutate, where in cases:
            with self.subTest(name):
                tree = copy.deepcopy(pristine)
                mutate(tree)
                drift = Drift()
                drift.module(zelvo_core, tree)
                self.assertEqual(len(drift.problems), 1, drift.problems)
                self.assertTrue(drift.problems[0].startswith(where + ":"), drift.problems)


if __name__ == "__main__":
    unittest.main()
