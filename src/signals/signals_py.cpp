// SignalHub and SignalReceiver: publishing on a signal channel, and receiving by blocking a thread
// or by awaiting on the running asyncio loop (signals/awaitable_py.cpp).
//
// A receive looks at its outcome first and takes it only once the outcome's Python side is built
// (signals/bridge.hpp), so a receive that fails leaves the message, or the lag, to the next one.
//
// Blocking receives take what is already there without giving up the interpreter lock (doing so
// would cost two thread switches per message and let nothing run that the interpreter's own
// switching would not let run soon anyway); one that must wait releases it around each bounded
// step of its wait and runs the signal handlers between steps, so Ctrl-C ends it. The handlers
// run once more before anything is taken.
#include "signals/signals_py.hpp"

#include "binding/bind.hpp"
#include "binding/lock_released.hpp"
#include "signals/awaitable_py.hpp"
#include "signals/bridge.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace zelvo::py {

namespace {

struct SignalHubRecord {
    static constexpr ClassId class_id = ClassId::SignalHub;
    // Sending needs no exclusive access: the channel has its own lock.
    mutable signals::Sender sender;
};

struct SignalReceiverRecord {
    static constexpr ClassId class_id = ClassId::SignalReceiver;
    std::shared_ptr<signals::SharedReceiver> receiver;
};

// ---- SignalHub ----------------------------------------------------------------------------------

signals::Sender new_channel() { return signals::create_channel(signals::kSignalChannelCapacity); }

Ref construct_hub(PyTypeObject* type) { return create_of_type(SignalHubRecord{new_channel()}, type); }

std::size_t publish(const Shared<SignalHubRecord>& self, std::string msg) {
    return signals::receivers_reached(self->sender.send(std::move(msg)));
}

Ref subscribe(const Shared<SignalHubRecord>& self) {
    return create(SignalReceiverRecord{signals::SharedReceiver::make(self->sender.subscribe())});
}

// ---- blocking receive -------------------------------------------------------------------------

// Looks, runs the signal handlers, then takes: a handler that raises (Ctrl-C) while a message is
// there leaves it for the next receive, instead of taking it for a result that the exception
// would discard.
Ref recv(const Shared<SignalReceiverRecord>& self) {
    signals::BlockingReceive receive(self->receiver);
    const signals::Peeked* peeked = receive.wait_for(std::chrono::nanoseconds::zero());
    if (!peeked) wait_with_lock_released([&](auto slice) { return (peeked = receive.wait_for(slice)) != nullptr; });
    PythonOutcome outcome = python_outcome(peeked->outcome);
    check_signals();
    receive.take();
    if (outcome.error) throw Error::captured(std::move(outcome.error));
    return std::move(outcome.result);
}

// ---- awaitable receive --------------------------------------------------------------------------

Ref recv_async(const Shared<SignalReceiverRecord>& self) { return receive_async(self->receiver); }

// ---- tables -------------------------------------------------------------------------------------

constinit MethodEntry hub_methods[] = {
    method<"publish", "(msg)", &publish>(),
    method<"subscribe", "()", &subscribe>(),
    {},
};

constinit MethodEntry receiver_methods[] = {
    method<"recv", "()", &recv, "Blocking receive. intended to be called via asyncio.to_thread()">(),
    method<"recv_async", "()", &recv_async,
           "Non-blocking async receive. Returns Python awaitable that can be cancelled.\n\n# Example\n```python\n"
           "msg = await rx.recv_async()\n# or with timeout:\nmsg = await asyncio.wait_for(rx.recv_async(), timeout=5.0)\n```">(),
    {},
};

}  // namespace

Ref new_signal_hub_object(signals::Sender sender) { return create(SignalHubRecord{std::move(sender)}); }

const ClassRecord signal_hub_class = class_record<SignalHubRecord>({.name = "SignalHub",
                                                                    .module = "zelvo_core",
                                                                    .text_signature = "()",
                                                                    .constructor = constructor<SignalHubRecord, &construct_hub>(),
                                                                    .methods = hub_methods});

const ClassRecord signal_receiver_class =
    class_record<SignalReceiverRecord>({.name = "SignalReceiver", .module = "zelvo_core", .methods = receiver_methods});

}  // namespace zelvo::py
