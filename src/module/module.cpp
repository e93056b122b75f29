// The module entry points: once-per-process creation of zelvo_core and zelvo_shm and their bodies.
#include "base/diagnostics.hpp"
#include "binding/classes.hpp"
#include "binding/contents.hpp"
#include "binding/error.hpp"
#include "engine/current_tx_py.hpp"

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#ifndef ZELVO_VERSION
#error "ZELVO_VERSION is defined by the build, which reads it from pyproject.toml"
#endif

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

// One step of a module body: a class, an exception type, a function or the `shm` submodule,
// bound under its name in this order. The bodies below are these tables read in order.
struct ModuleEntry {
    enum class Kind { class_type, exception, function, shm } kind;
    ClassId id = ClassId::SupervisorCore;  // class_type
    const char* name = nullptr;            // exception
    ExceptionType exception = nullptr;     // exception
    MethodEntry* function = nullptr;       // function
};

constexpr ModuleEntry class_entry(ClassId id) { return {.kind = ModuleEntry::Kind::class_type, .id = id}; }
constexpr ModuleEntry exception_entry(const char* name, ExceptionType type) {
    return {.kind = ModuleEntry::Kind::exception, .name = name, .exception = type};
}
constexpr ModuleEntry function_entry(MethodEntry& definition) {
    return {.kind = ModuleEntry::Kind::function, .function = &definition};
}

#define ZELVO_CLASS_ENTRY(id, record) class_entry(ClassId::id),
#define ZELVO_EXCEPTION_ENTRY(name) exception_entry(#name, exc::name),
#define ZELVO_FUNCTION_ENTRY(definition) function_entry(definition),
#define ZELVO_SHM_ENTRY() ModuleEntry{.kind = ModuleEntry::Kind::shm},
constexpr ModuleEntry zelvo_core_entries[] = {
    ZELVO_CORE_CONTENTS(ZELVO_CLASS_ENTRY, ZELVO_EXCEPTION_ENTRY, ZELVO_FUNCTION_ENTRY, ZELVO_SHM_ENTRY)};
constexpr ModuleEntry shm_entries[] = {ZELVO_SHM_CLASSES(ZELVO_CLASS_ENTRY)};
#undef ZELVO_CLASS_ENTRY
#undef ZELVO_EXCEPTION_ENTRY
#undef ZELVO_FUNCTION_ENTRY
#undef ZELVO_SHM_ENTRY
constexpr ModuleEntry zelvo_shm_entries[] = {class_entry(ClassId::BufferDescriptor)};

void add_function(PyObject* module, PyMethodDef* definition) {
    Ref module_name = check(PyModule_GetNameObject(module));
    Ref function = check(PyCFunction_NewEx(definition, module, module_name.get()));
    bind(module, definition->ml_name, function.get());
}

void add_entries(PyObject* module, std::span<const ModuleEntry> entries);

void add_entry(PyObject* module, const ModuleEntry& entry) {
    switch (entry.kind) {
    case ModuleEntry::Kind::class_type: {
        // FSMState's type comes through the infallible path: a failure to build it is a fault.
        PyTypeObject* type = entry.id == ClassId::FSMState ? type_object(entry.id) : type_object_for_binding(entry.id);
        return bind(module, class_info(entry.id).name, reinterpret_cast<PyObject*>(type));
    }
    case ModuleEntry::Kind::exception:
        return bind(module, entry.name, entry.exception());
    case ModuleEntry::Kind::function:
        return add_function(module, method_defs(entry.function));
    case ModuleEntry::Kind::shm: {
        // `shm` is reachable only as an attribute: it is not entered in sys.modules.
        Ref shm = check(PyModule_New("shm"));
        add_entries(shm.get(), shm_entries);
        return bind(module, "shm", shm.get());
    }
    }
}

void add_entries(PyObject* module, std::span<const ModuleEntry> entries) {
    for (const ModuleEntry& entry : entries) add_entry(module, entry);
}

void init_zelvo_core_module(PyObject* module) {
    write_to_stderr("[ZELVO-CORE] Loaded Version: " ZELVO_VERSION " (Target Env Build)\n");
    add_entries(module, zelvo_core_entries);
    make_current_tx_slot();
}

void init_zelvo_shm_module(PyObject* module) { add_entries(module, zelvo_shm_entries); }

PyModuleDef zelvo_core_definition = {
    PyModuleDef_HEAD_INIT,
    "zelvo_core",
    "Native core extension of the Zelvo framework.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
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
        raise(
            PyExc_ImportError == nullptr ? exc::SystemError : [] { return PyExc_ImportError; },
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

PyObject* create_zelvo_shm_module() noexcept {
    return create_module(zelvo_shm_cell, zelvo_shm_definition, init_zelvo_shm_module);
}

}  // namespace

}  // namespace zelvo::py

PyMODINIT_FUNC PyInit_zelvo_core() {
    return zelvo::py::create_module(zelvo::py::zelvo_core_cell, zelvo::py::zelvo_core_definition,
                                    zelvo::py::init_zelvo_core_module);
}

PyMODINIT_FUNC PyInit_zelvo_shm() { return zelvo::py::create_zelvo_shm_module(); }

// The entry that zelvo_shm.abi3.so forwards to, so that this image builds both modules. It must not
// call PyInit_zelvo_shm: loaded through zelvo_shm.abi3.so, that name binds to the forwarder there.
extern "C" Py_EXPORTED_SYMBOL PyObject* zelvo_shm_module_entry() { return zelvo::py::create_zelvo_shm_module(); }
