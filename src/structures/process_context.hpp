// ProcessContext: what a process gets to run with: its state, scratch dict, outbox and transaction.
#pragma once

#include "engine/outbox.hpp"
#include "module/instance.hpp"

namespace zelvo::py {

struct ProcessContext {
    static constexpr ClassId class_id = ClassId::ProcessContext;

    Ref state;  // a State object
    Ref local;  // a dict, handed out as it is
    SharedOutboxBuffer outbox;
    Ref tx;  // a Transaction object; null for a read-only context
};

}  // namespace zelvo::py
