// The class table and the once-per-process building of each class's type object.
#include "classes.hpp"

#include "bind.hpp"
#include "call.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "instance.hpp"
#include "members.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::py {

namespace detail {
std::array<PyTypeObject*, class_count> type_cells{};
}

namespace {

constexpr const char* zelvo_core = "zelvo_core";
constexpr const char* builtins = "builtins";

// Class-level properties of every class, in registration order, then the classes of `shm`, then
// `Outbox` and `SignalFuture`. `members` is null for a class whose behaviour is not part of this
// build yet: its type still exists with these properties, and its constructor says that it is not
// implemented.
constexpr std::array<ClassInfo, class_count> class_table = {{
    {ClassId::SupervisorCore, "SupervisorCore", zelvo_core, "()", "SupervisorCore - The central state manager using references",
     false, false, &supervisor_core_members},
    {ClassId::SupervisorProxy, "SupervisorProxy", zelvo_core,
     "(target, path=..., read_only=False, transaction=None, is_shadow=False, capabilities=15)",
     "SupervisorProxy - The Gatekeeper for Python object access\n\nUnlike FrozenDict which returns copies, SupervisorProxy "
     "returns\n"
     "the original Python object while intercepting mutations.",
     false, false, &supervisor_proxy_members},
    {ClassId::ZelvoEngine, "ZelvoEngine", zelvo_core, "()", "", true, false, &zelvo_engine_members},
    {ClassId::Transaction, "Transaction", zelvo_core, "(engine=None, write_timeout_ms=5000)", "", false, false,
     &transaction_members},
    {ClassId::OutboxCollector, "OutboxCollector", zelvo_core, nullptr, "Helper to collect outbox messages in Transaction", false,
     false, &outbox_collector_members},
    {ClassId::WorkflowEngine, "WorkflowEngine", builtins, "(yaml_config, max_ops=10000, debug=False)", "", true, false,
     &workflow_engine_members},
    {ClassId::FSMState, "FSMState", zelvo_core, nullptr,
     "FSM State for Workflow execution tracking.\nSupports: Pending -> Running -> WaitingIO -> Complete/Failed", false, false,
     &fsm_state_members},
    {ClassId::SignalHub, "SignalHub", zelvo_core, "()", "", false, false, &signal_hub_members},
    {ClassId::SignalReceiver, "SignalReceiver", zelvo_core, nullptr, "", false, false, &signal_receiver_members},
    {ClassId::State, "State", builtins, "(data=None, heavy=None, signal=None, version=1, meta_capacity=1000)",
     "Zelvo v3 Immutable State", true, false, &state_members},
    {ClassId::ProcessContext, "ProcessContext", zelvo_core, "(state, local, tx=None)", "Ephemeral Context passed to Process",
     false, false, &process_context_members},
    {ClassId::FrozenDict, "FrozenDict", builtins, "(data)", "", true, false, &frozen_dict_members},
    {ClassId::OutboxMsg, "OutboxMsg", zelvo_core, "(topic, payload)", "", false, false, &outbox_msg_members},
    {ClassId::MetaLogEntry, "MetaLogEntry", zelvo_core, nullptr, "", false, false, &meta_log_entry_members},
    {ClassId::ContextGuard, "ContextGuard", builtins,
     "(target, inputs, outputs, path_prefix=None, tx=None, is_admin=False, strict_guards=False)", "", true, true,
     &context_guard_members},
    {ClassId::ConfigLoader, "ConfigLoader", zelvo_core, nullptr, "", false, false, &config_loader_members},
    {ClassId::AuditSystem, "AuditSystem", zelvo_core, "(recipe=None, capacity=1000)", "", true, false, &audit_system_members},
    {ClassId::AuditRecipe, "AuditRecipe", zelvo_core, "(level=None, threshold_max=3, threshold_min=0, reset_on_success=True)", "",
     false, false, &audit_recipe_members},
    {ClassId::AuditLevel, "AuditLevel", zelvo_core, nullptr,
     "Audit Level per MIGRATION_AUDIT.md\n- S (Stop): Immediate halt on first failure\n- A (Abort): Cancel current operation, "
     "allow retry\n- B (Block): Block after threshold exceeded\n- C (Count): Count only, never block",
     false, false, &audit_level_members},
    {ClassId::AuditLogEntry, "AuditLogEntry", zelvo_core, nullptr, "", false, false, &audit_log_entry_members},
    {ClassId::ConflictManager, "ConflictManager", zelvo_core, "(max_retries=5, base_backoff_ms=2)",
     "Manages conflict resolution policies (Backoff, Priority)", false, false, &conflict_manager_members},
    {ClassId::RetryDecision, "RetryDecision", zelvo_core, nullptr, "", false, false, &retry_decision_members},
    {ClassId::BufferDescriptor, "BufferDescriptor", builtins, "(name, size, shape, dtype)",
     "BufferDescriptor: The \"Passport\" for Zero-Copy Data.\nContains metadata needed for Python to reconstruct a memoryview.",
     false, false, &buffer_descriptor_members},
    {ClassId::MemoryRegistry, "MemoryRegistry", builtins, "(session_id)", "", false, false, &memory_registry_members},
    {ClassId::Outbox, "Outbox", zelvo_core, "()", "", false, false, &outbox_members},
    {ClassId::SignalFuture, "SignalFuture", zelvo_core, nullptr, "", false, false, &signal_future_members},
}};

// Every class once, each at the place of its id: the ids index the type cells below.
constexpr bool rows_follow_ids() {
    for (std::size_t i = 0; i < class_count; ++i)
        if (std::size_t(class_table[i].id) != i) return false;
    return true;
}
static_assert(rows_follow_ids(), "the class table must hold every class once, in the order of ClassId");

// Texts the interpreter keeps pointers to (type names, docstrings): made once per class and never
// destroyed, since types may outlive the static destructors at exit.
struct ClassTexts {
    std::array<std::string, class_count> full_names;
    std::array<std::optional<std::string>, class_count> docs;
};
ClassTexts& class_texts() {
    static ClassTexts* texts = new ClassTexts();
    return *texts;
}

std::string type_name_of(PyTypeObject* type) { return type_text(type, TypeText::name).value_or("<unknown>"); }

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    try {
        raise(exc::TypeError, "No constructor defined for " + type_name_of(type));
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyObject* not_built_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    try {
        raise(exc::NotImplementedError, type_name_of(type) + " is not implemented in this build");
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

void placeholder_dealloc(PyObject* self) noexcept { free_object(self, nullptr); }

// Sequence forwarding: a class with __getitem__ but no sequence slots gets forwarders that turn
// the index into an int and go through item access, so the interpreter can iterate by index.
PyObject* sequence_item_forwarder(PyObject* self, Py_ssize_t index) noexcept {
    PyObject* key = PyLong_FromSsize_t(index);
    if (!key) return nullptr;
    PyObject* result = into_python<PyObject_GetItem>(self, key);
    Py_DECREF(key);
    return result;
}

int sequence_assign_forwarder(PyObject* self, Py_ssize_t index, PyObject* value) noexcept {
    PyObject* key = PyLong_FromSsize_t(index);
    if (!key) return -1;
    int status = value ? into_python<PyObject_SetItem>(self, key, value) : into_python<PyObject_DelItem>(self, key);
    Py_DECREF(key);
    return status;
}

// A class whose instances carry a __dict__: its attribute and the offset the interpreter reads.
PyGetSetDef dict_getsets[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr}, {}};
PyMemberDef dict_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, Py_ssize_t(offsetof(DictInstanceHeader, dict)), Py_READONLY, nullptr}, {}};

std::vector<PyType_Slot> collect_slots(const ClassInfo& info, const ClassMembers& members, ClassId id) {
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(members.dealloc ? members.dealloc : &placeholder_dealloc)});
    newfunc construct = !info.text_signature ? &no_constructor_new : members.constructor ? members.constructor : &not_built_new;
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(construct)});
    const char* doc = class_doc(id);
    if (*doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    if (members.methods) slots.push_back({Py_tp_methods, method_defs(members.methods)});
    // A class with a __dict__ lists dict_getset() in its own getters; a placeholder gets it alone.
    PyGetSetDef* getsets = members.getsets ? members.getsets : info.has_dict ? dict_getsets : nullptr;
    if (getsets) slots.push_back({Py_tp_getset, getsets});
    if (info.has_dict) slots.push_back({Py_tp_members, dict_members});
    bool has_subscript = false, has_assign = false, has_sequence_item = false;
    for (const PyType_Slot* slot = members.slots ? type_slots(members.slots) : nullptr; slot && slot->slot; ++slot) {
        has_subscript |= slot->slot == Py_mp_subscript;
        has_assign |= slot->slot == Py_mp_ass_subscript;
        has_sequence_item |= slot->slot == Py_sq_item;
        slots.push_back(*slot);
    }
    if (has_subscript && !has_sequence_item) {
        slots.push_back({Py_sq_item, reinterpret_cast<void*>(&sequence_item_forwarder)});
        if (has_assign) slots.push_back({Py_sq_ass_item, reinterpret_cast<void*>(&sequence_assign_forwarder)});
    }
    slots.push_back({0, nullptr});
    return slots;
}

// What went wrong in a build: the Python error, and the class attribute being filled if any.
struct BuildFailure {
    Error cause;
    const char* attribute = nullptr;
};

PyTypeObject* build_type(ClassId id) {
    const ClassInfo& info = class_info(id);
    static const ClassMembers placeholder{sizeof(InstanceHeader), &placeholder_dealloc};
    const ClassMembers& members = info.members ? *info.members : placeholder;
    std::vector<PyType_Slot> slots = collect_slots(info, members, id);
    std::string& full_name = class_texts().full_names[std::size_t(id)];
    if (full_name.empty()) full_name = std::string(info.module) + "." + info.name;
    // Not a GC type: instances of the class itself are freed by PyObject_Free (see free_object).
    unsigned int flags = Py_TPFLAGS_DEFAULT | (info.subclassable ? Py_TPFLAGS_BASETYPE : 0);
    std::size_t size = info.members ? members.basic_size : info.has_dict ? sizeof(DictInstanceHeader) : sizeof(InstanceHeader);
    PyType_Spec spec{full_name.c_str(), int(size), 0, flags, slots.data()};
    PyObject* made = PyType_FromSpec(&spec);
    if (!made) throw BuildFailure{Error::fetch()};
    Ref type = Ref::steal(made);
    for (const ClassAttribute* attribute = members.class_attributes; attribute && attribute->name; ++attribute) {
        try {
            Ref value = attribute->make(reinterpret_cast<PyTypeObject*>(type.get()));
            if (PyObject_SetAttrString(type.get(), attribute->name, value.get()) < 0) throw_fetched();
        } catch (Error& error) {
            throw BuildFailure{std::move(error), attribute->name};
        }
    }
    return reinterpret_cast<PyTypeObject*>(type.release());
}

// Check, build, re-check: building runs Python code, so another thread may fill the cell meanwhile;
// the first stored type wins.
PyTypeObject* type_cell(ClassId id) {
    PyTypeObject*& cell = detail::type_cells[std::size_t(id)];
    if (cell) return cell;
    PyTypeObject* built = build_type(id);
    if (cell) {
        Py_DECREF(built);
        return cell;
    }
    cell = built;
    return cell;
}

Error chained_runtime_error(std::string text, Error cause) {
    Ref cause_object = std::move(cause).exception();
    Ref wrapper = Error::deferred(exc::RuntimeError, std::move(text)).exception();
    if (cause_object) PyException_SetCause(wrapper.get(), cause_object.release());
    return Error::captured(std::move(wrapper));
}

}  // namespace

const ClassInfo& class_info(ClassId id) { return class_table[std::size_t(id)]; }

const char* class_doc(ClassId id) {
    const ClassInfo& info = class_info(id);
    if (!info.text_signature) return info.doc;
    std::optional<std::string>& cell = class_texts().docs[std::size_t(id)];
    if (!cell) cell = std::string(info.name) + info.text_signature + "\n--\n\n" + info.doc;
    return cell->c_str();
}

PyTypeObject* type_object_for_binding(ClassId id) {
    try {
        return type_cell(id);
    } catch (BuildFailure& failure) {
        const char* name = class_info(id).name;
        if (failure.attribute)
            throw chained_runtime_error(
                std::string("An error occurred while initializing `") + name + "." + failure.attribute + "`",
                std::move(failure.cause));
        throw chained_runtime_error(std::string("An error occurred while initializing class ") + name, std::move(failure.cause));
    }
}

PyTypeObject* type_object(ClassId id) {
    try {
        return type_cell(id);
    } catch (BuildFailure& failure) {
        Ref exception = std::move(failure.cause).exception();
        if (exception) into_python<PyErr_DisplayException>(exception.get());
        throw Fault(std::string("failed to create type object for ") + class_info(id).name);
    }
}

}  // namespace zelvo::py
