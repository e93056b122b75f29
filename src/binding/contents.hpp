// What the modules hold, declared once: every class with the name of its record, the exception
// types, the functions and the `shm` submodule, in the order the zelvo_core body binds them (so
// `__all__` follows it). The class ids, the class table, the records' and functions' declarations
// and the module bodies are all read from these lists; a new class is one line here and its own
// record (class_record, instance.hpp) in its file.
//
// ZELVO_CORE_CONTENTS(CLASS, EXCEPTION, FUNCTION, SHM) calls
//   CLASS(Id, record)      a class: its ClassId, and the ClassRecord its file defines
//   EXCEPTION(Name)        one of the module's exception types, exc::Name (error.hpp)
//   FUNCTION(definition)   a module function: the MethodEntry its file defines
//   SHM()                  the `shm` submodule, holding ZELVO_SHM_CLASSES
#pragma once

#define ZELVO_CORE_CONTENTS(CLASS, EXCEPTION, FUNCTION, SHM) \
    CLASS(SupervisorCore, supervisor_core_class)             \
    CLASS(SupervisorProxy, supervisor_proxy_class)           \
    CLASS(ZelvoEngine, zelvo_engine_class)                   \
    CLASS(Transaction, transaction_class)                    \
    CLASS(OutboxCollector, outbox_collector_class)           \
    EXCEPTION(WriteTimeoutError)                             \
    CLASS(WorkflowEngine, workflow_engine_class)             \
    CLASS(FSMState, fsm_state_class)                         \
    CLASS(SignalHub, signal_hub_class)                       \
    CLASS(SignalReceiver, signal_receiver_class)             \
    CLASS(State, state_class)                                \
    CLASS(ProcessContext, process_context_class)             \
    CLASS(FrozenDict, frozen_dict_class)                     \
    CLASS(OutboxMsg, outbox_msg_class)                       \
    CLASS(MetaLogEntry, meta_log_entry_class)                \
    EXCEPTION(ContextError)                                  \
    CLASS(ContextGuard, context_guard_class)                 \
    FUNCTION(register_physics_override_definition)           \
    FUNCTION(clear_physics_overrides_definition)             \
    CLASS(ConfigLoader, config_loader_class)                 \
    EXCEPTION(SchemaViolationError)                          \
    CLASS(AuditSystem, audit_system_class)                   \
    CLASS(AuditRecipe, audit_recipe_class)                   \
    CLASS(AuditLevel, audit_level_class)                     \
    CLASS(AuditLogEntry, audit_log_entry_class)              \
    EXCEPTION(AuditBlockError)                               \
    EXCEPTION(AuditAbortError)                               \
    EXCEPTION(AuditStopError)                                \
    EXCEPTION(AuditWarning)                                  \
    CLASS(ConflictManager, conflict_manager_class)           \
    CLASS(RetryDecision, retry_decision_class)               \
    SHM()

// The classes of zelvo_core.shm, in their order there.
#define ZELVO_SHM_CLASSES(CLASS)                     \
    CLASS(BufferDescriptor, buffer_descriptor_class) \
    CLASS(MemoryRegistry, memory_registry_class)

// Classes that no module binds: their instances are handed out by others.
#define ZELVO_UNBOUND_CLASSES(CLASS) \
    CLASS(Outbox, outbox_class)      \
    CLASS(SignalFuture, signal_future_class)

// Every class, in the order of its ClassId.
#define ZELVO_NO_CONTENT(...)
#define ZELVO_ALL_CLASSES(CLASS)                                                     \
    ZELVO_CORE_CONTENTS(CLASS, ZELVO_NO_CONTENT, ZELVO_NO_CONTENT, ZELVO_NO_CONTENT) \
    ZELVO_SHM_CLASSES(CLASS)                                                         \
    ZELVO_UNBOUND_CLASSES(CLASS)
