// The class table: every Python class of the module, its class-level properties and its type object.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <cstdint>

namespace zelvo::py {

enum class ClassId : std::uint8_t {
    SupervisorCore,
    SupervisorProxy,
    ZelvoEngine,
    Transaction,
    OutboxCollector,
    WorkflowEngine,
    FSMState,
    SignalHub,
    SignalReceiver,
    State,
    ProcessContext,
    FrozenDict,
    OutboxMsg,
    MetaLogEntry,
    ContextGuard,
    ConfigLoader,
    AuditSystem,
    AuditRecipe,
    AuditLevel,
    AuditLogEntry,
    ConflictManager,
    RetryDecision,
    BufferDescriptor,
    MemoryRegistry,
    Outbox,
};
inline constexpr std::size_t class_count = std::size_t(ClassId::Outbox) + 1;

// A class attribute computed when the type is built (the members of the two enumerations).
struct ClassAttribute {
    const char* name;
    Ref (*make)(PyTypeObject* type);
};

// What a class's own file contributes to its type: layout, constructor, slots and tables.
// Arrays end with the usual zero entries; all of them live as long as the process.
struct ClassMembers {
    std::size_t basic_size = 0;
    destructor dealloc = nullptr;
    newfunc constructor = nullptr;  // null: the class has no Python constructor
    const PyType_Slot* slots = nullptr;
    PyMethodDef* methods = nullptr;
    PyGetSetDef* getsets = nullptr;
    const ClassAttribute* class_attributes = nullptr;
    // For a method table assembled from several files: called when the type is built.
    PyMethodDef* (*method_table)() = nullptr;
};

// Class-level properties, as the module shows them.
struct ClassInfo {
    const char* name;
    const char* module;          // "zelvo_core" or "builtins"
    const char* text_signature;  // null: no constructor
    const char* doc;             // "" when the class has none
    bool subclassable;
    bool has_dict;
    const ClassMembers* members;  // null while the class's behaviour is not part of the build
};

const ClassInfo& class_info(ClassId id);

// The stored class docstring: "Name(sig)\n--\n\ndoc", the doc alone, or "" (no doc slot).
const char* class_doc(ClassId id);

// The fallible path, used when a module binds the class: throws Error, already worded as
// "An error occurred while initializing class {}" (or "... `{}.{}`") with the cause attached.
PyTypeObject* type_object_for_binding(ClassId id);

// The infallible path, used by instance creation and type checks: on a build failure the Python
// error is printed and Fault("failed to create type object for {}") is thrown.
PyTypeObject* type_object(ClassId id);

}  // namespace zelvo::py
