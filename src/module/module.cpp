// The module entry points: once-per-process creation of zelvo_core and zelvo_shm and their bodies.
#include "classes.hpp"
#include "error.hpp"
#include "diagnostics.hpp"
#include "functions.hpp"
#include "proxy/proxy.hpp"


#include <atomic>
#include <cstdint>
#include <string_view>

namespace zelvo::py {

namespace {


Ref module_all(PyObject* module) {
    PyObject* found = nullptr;
    if (check_status(PyObject_GetOptionalAttrString(module, "__all__", &found)) > 0) return Ref::steal(found);
    Ref all = check(PyList_New(0));
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    return all;
}

// The name goes into __all__ before the attribute is set.
void bind(PyObject* module, const char* name, PyObject* object) {
    Ref all = module_all(module);
    Ref text = check(PyUnicode_FromString(name));
    check_status(PyList_Append(all.get(), text.get()));
    check_status(PyObject_SetAttr(module, text.get(), object));
}

void add_class(PyObject* module, ClassId id) {
    PyTypeObject* type = type_object_for_binding(id);
    bind(module, class_info(id).name, reinterpret_cast<PyObject*>(type));
}

void add_classes(PyObject* module, std::initializer_list<ClassId> ids) {
    for (ClassId id : ids) add_class(module, id);
}

void add_exception(PyObject* module, const char* name, ExceptionType type) { bind(module, name, type()); }

void add_function(PyObject* module, PyMethodDef* definition) {
    Ref module_name = check(PyModule_GetNameObject(module));
    Ref function = check(PyCFunction_NewEx(definition, module, module_name.get()));
    bind(module, definition->ml_name, function.get());
}

void init_zelvo_core_module(PyObject* module) {
    write_to_stderr("[ZELVO-CORE] Loaded Version: 3.0.25 (Target Env Build)\n");
    add_classes(module, {ClassId::SupervisorCore, ClassId::SupervisorProxy, ClassId::ZelvoEngine, ClassId::Transaction,
                         ClassId::OutboxCollector});
    add_exception(module, "WriteTimeoutError", exc::WriteTimeoutError);
    add_class(module, ClassId::WorkflowEngine);
    bind(module, "FSMState", reinterpret_cast<PyObject*>(type_object(ClassId::FSMState)));
    add_classes(module, {ClassId::SignalHub, ClassId::SignalReceiver, ClassId::State, ClassId::ProcessContext,
                         ClassId::FrozenDict, ClassId::OutboxMsg, ClassId::MetaLogEntry});
    add_exception(module, "ContextError", exc::ContextError);
    add_class(module, ClassId::ContextGuard);
    add_function(module, &register_physics_override_definition());
    add_function(module, &clear_physics_overrides_definition());
    add_class(module, ClassId::ConfigLoader);
    add_exception(module, "SchemaViolationError", exc::SchemaViolationError);
    add_classes(module, {ClassId::AuditSystem, ClassId::AuditRecipe, ClassId::AuditLevel, ClassId::AuditLogEntry});
    add_exception(module, "AuditBlockError", exc::AuditBlockError);
    add_exception(module, "AuditAbortError", exc::AuditAbortError);
    add_exception(module, "AuditStopError", exc::AuditStopError);
    add_exception(module, "AuditWarning", exc::AuditWarning);
    add_classes(module, {ClassId::ConflictManager, ClassId::RetryDecision});
    // `shm` is reachable only as an attribute: it is not entered in sys.modules.
    Ref shm = check(PyModule_New("shm"));
    add_classes(shm.get(), {ClassId::BufferDescriptor, ClassId::MemoryRegistry});
    bind(module, "shm", shm.get());
    make_current_tx_slot();
}

void init_zelvo_shm_module(PyObject* module) { add_class(module, ClassId::BufferDescriptor); }

PyModuleDef zelvo_core_definition = {
    PyModuleDef_HEAD_INIT, "zelvo_core", "Native core extension of the Zelvo framework.", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};
PyModuleDef zelvo_shm_definition = {
    PyModuleDef_HEAD_INIT, "zelvo_shm", "Exposed Python Module", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// A module is built once per process; a later initialisation (after the module was removed from
// sys.modules, say) returns the same object without running the body again.
struct ModuleCell {
    PyObject* module = nullptr;
    std::atomic<std::int64_t> interpreter_id{-1};
};

void refuse_other_interpreters(ModuleCell& cell) {
    std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current < 0) throw_fetched();
    std::int64_t expected = -1;
    if (!cell.interpreter_id.compare_exchange_strong(expected, current) && expected != current)
        raise(PyExc_ImportError == nullptr ? exc::SystemError : [] { return PyExc_ImportError; },
              "zelvo_core does not support sub-interpreters: it can be imported in one interpreter per process only");
}

PyObject* create_module(ModuleCell& cell, PyModuleDef& definition, void (*body)(PyObject*)) noexcept {
    try {
        refuse_other_interpreters(cell);
        if (cell.module) return Py_NewRef(cell.module);
        Ref module = check(PyModule_Create(&definition));
        body(module.get());
        cell.module = Py_NewRef(module.get());
        return module.release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

ModuleCell zelvo_core_cell;
ModuleCell zelvo_shm_cell;

}  // namespace

}  // namespace zelvo::py

PyMODINIT_FUNC PyInit_zelvo_core() {
    return zelvo::py::create_module(zelvo::py::zelvo_core_cell, zelvo::py::zelvo_core_definition, zelvo::py::init_zelvo_core_module);
}

PyMODINIT_FUNC PyInit_zelvo_shm() {
    return zelvo::py::create_module(zelvo::py::zelvo_shm_cell, zelvo::py::zelvo_shm_definition, zelvo::py::init_zelvo_shm_module);
}
