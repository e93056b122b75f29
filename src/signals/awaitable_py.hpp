// The awaitable receive: the future that SignalReceiver.recv_async returns, and the Python side of
// a receive's outcome, which blocking receives use too.
#pragma once

#include "binding/ref.hpp"
#include "signals/bridge.hpp"

#include <memory>

namespace zelvo::py {

// What a receive hands to Python for an outcome: the text to return, or the exception to raise.
// Built before the outcome is taken, so that a failure to build it (MemoryError) takes nothing.
struct PythonOutcome {
    Ref result;
    Ref error;
};

PythonOutcome python_outcome(const signals::RecvOutcome& outcome);

// Starts an awaitable receive on `receiver` for the event loop running in this thread (without
// one, the RuntimeError of asyncio's lookup) and returns its future.
Ref receive_async(const std::shared_ptr<signals::SharedReceiver>& receiver);

}  // namespace zelvo::py
