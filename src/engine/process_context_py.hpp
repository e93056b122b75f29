// ProcessContext: what a process gets to run with: its state, scratch dict, outbox and transaction.
#pragma once

#include "binding/instance.hpp"
#include "engine/outbox_py.hpp"

namespace zelvo::py {

struct ProcessContext {
    static constexpr ClassId class_id = ClassId::ProcessContext;

    Ref state;  // a State object
    Ref local;  // a dict, handed out as it is
    SharedOutboxBuffer outbox;
    Ref tx;  // a Transaction object; null for a read-only context
};

// The domain and global getters: proxies over the state's entries, read-only without a
// transaction, the process's view of the overlay with one. A proxy is built in a room above this
// one, so they are declared here, for the class's table, and defined in proxy/state_proxies_py.cpp.
Ref process_context_domain(const Shared<ProcessContext>& self);
Ref process_context_global(const Shared<ProcessContext>& self);

}  // namespace zelvo::py
