// The members records that the classes' own files define, gathered for the class table.
#pragma once

#include "classes.hpp"

namespace zelvo::py {

// Declarations only: each record is defined in its class's own file, and the class table refers to
// it by this name, so a definition that is renamed or removed fails only at link time.
extern const ClassMembers conflict_manager_members;
extern const ClassMembers context_guard_members;
extern const ClassMembers retry_decision_members;
extern const ClassMembers frozen_dict_members;
extern const ClassMembers meta_log_entry_members;
extern const ClassMembers process_context_members;
extern const ClassMembers state_members;
extern const ClassMembers supervisor_proxy_members;
extern const ClassMembers transaction_members;
extern const ClassMembers zelvo_engine_members;
// Names declared together on one line are still separate records, each needing its own definition.
extern const ClassMembers workflow_engine_members, fsm_state_members;
extern const ClassMembers supervisor_core_members;
extern const ClassMembers config_loader_members;
extern const ClassMembers buffer_descriptor_members, memory_registry_members;
extern const ClassMembers outbox_msg_members, outbox_collector_members, outbox_members;
extern const ClassMembers signal_hub_members, signal_receiver_members, signal_future_members;
// Adding a class means declaring its members record here and defining it in that class's file.
extern const ClassMembers audit_system_members, audit_recipe_members, audit_level_members, audit_log_entry_members;

}  // namespace zelvo::py
