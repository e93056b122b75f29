// SignalHub and SignalReceiver: publishing on a signal channel, and receiving by blocking a thread
// or by awaiting on the running asyncio loop.
//
// Blocking receives take a message that is already there without giving up the interpreter lock
// (doing so would cost two thread switches per message and let nothing run that the interpreter's
// own switching would not let run soon anyway); only a receive that must wait releases it, around
// the wait and nothing else. This is the one place where the module releases the lock.
//
// Awaitable receives. recv_async makes a future on the running loop and queues a receive on the
// shared receiver (signals/bridge.hpp). A bridge thread waits for its outcome and hands it to the
// completer, the one thread through which awaitable receives touch the interpreter:
//
//     loop thread          bridge thread           completer thread             loop thread
//     recv_async() ──────> waits on the ─────────> takes the interpreter ─────> deliver_to_future:
//     returns the future   channel                 lock, call_soon_threadsafe   sets the result
//
// A done callback on the future cancels the receive when the future is cancelled, and the receive
// then takes nothing. A message taken before the cancellation reached the receive is dropped by
// deliver_to_future, which runs on the loop's thread and so sees the cancellation for certain.
// The future and its loop are held as plain owned pointers, released on the completer thread with
// the interpreter lock held; no bridge thread ever touches a Python object. Once the interpreter
// is finalising the completer does nothing at all: taking the lock then would end its thread.
#include "signals/signals_py.hpp"

#include "module/bind.hpp"
#include "module/call.hpp"
#include "module/members.hpp"
#include "module/objects.hpp"
#include "signals/bridge.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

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

// ---- outcomes ---------------------------------------------------------------------------------

PyObject* stop_async_iteration() { return PyExc_StopAsyncIteration; }

// The error that a lag or the close is reported as; nullopt for a message.
std::optional<Error> outcome_error(const signals::RecvOutcome& outcome) {
    if (const auto* lag = std::get_if<signals::Lagged>(&outcome))
        return Error::deferred(exc::RuntimeError, "Channel Lagged: missed " + std::to_string(lag->missed) + " messages");
    if (std::holds_alternative<signals::Closed>(outcome)) return Error::deferred(&stop_async_iteration, "Channel Closed");
    return std::nullopt;
}

Ref received_text(const signals::RecvOutcome& outcome) {
    if (std::optional<Error> error = outcome_error(outcome)) throw std::move(*error);
    return to_ref(std::get<signals::Message>(outcome).text);
}

// Whether this thread may take the interpreter lock: once finalisation has begun, taking it
// ends the thread, by an unwind that a frame of the binding cannot let through.
bool interpreter_going_away() noexcept { return !Py_IsInitialized() || Py_IsFinalizing(); }

[[noreturn]] void park_forever() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Gives up the interpreter lock for its lifetime. A thread whose wait ends while the interpreter
// is finalising never gets it back and stays parked until the process ends, as the interpreter
// itself does with such threads.
class InterpreterLockReleased {
public:
    InterpreterLockReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~InterpreterLockReleased() {
        if (interpreter_going_away()) park_forever();
        PyEval_RestoreThread(state_);
    }
    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

private:
    PyThreadState* state_;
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

Ref recv(const Shared<SignalReceiverRecord>& self) {
    const std::shared_ptr<signals::SharedReceiver> receiver = self->receiver;
    std::optional<signals::RecvOutcome> outcome = receiver->try_receive();
    if (!outcome) {
        const InterpreterLockReleased released;
        outcome = receiver->receive();
    }
    return received_text(*outcome);
}

// ---- awaitable receive: completing the future -------------------------------------------------

// The future of one awaitable receive and its loop: owned references, released only with the
// interpreter lock held (so never by the destructor, which may run on any thread).
struct FutureDelivery {
    PyObject* future = nullptr;
    PyObject* loop = nullptr;

    void release() noexcept {
        Py_CLEAR(future);
        Py_CLEAR(loop);
    }
};

// On the loop's thread. A future that is done already was cancelled (or finished by someone
// else): the outcome is dropped.
void deliver_to_future(Ref future, Ref result, Ref error) {
    Ref done = call_method<"done">(future.get());
    if (check_status(PyObject_IsTrue(done.get()))) return;
    if (error.is_none()) {
        call_method<"set_result">(future.get(), result);
    } else {
        call_method<"set_exception">(future.get(), error);
    }
}

constinit MethodEntry deliver_entry[] = {
    function<"_deliver_signal", "(future, result, error)", &deliver_to_future>(),
    {},
};

PyObject* deliver_function() {
    static PyObject* cell = nullptr;
    if (!cell) cell = check(PyCFunction_NewEx(method_defs(deliver_entry), nullptr, nullptr)).release();
    return cell;
}

// On the completer thread, with the interpreter lock. Nothing here may end in an exception:
// failures are reported as unraisable, and only the unwind by which the interpreter ends a thread
// passes through.
void schedule_delivery(const FutureDelivery& delivery, const signals::RecvOutcome& outcome) {
    try {
        Ref result = Ref::none();
        Ref error = Ref::none();
        if (std::optional<Error> failure = outcome_error(outcome)) {
            error = std::move(*failure).exception();
        } else {
            result = to_ref(std::get<signals::Message>(outcome).text);
        }
        Ref scheduled = Ref::steal(
            call_method_raw<"call_soon_threadsafe">(delivery.loop, deliver_function(), delivery.future, result, error));
        // The loop is closed: nobody can await the future any more, and the outcome goes with it.
        if (!scheduled) discard_ordinary_error();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        PyErr_WriteUnraisable(delivery.future);
    }
}

void deliver(FutureDelivery& delivery, const std::optional<signals::RecvOutcome>& outcome) {
    if (outcome) schedule_delivery(delivery, *outcome);
    delivery.release();
}

void run_completions(std::vector<signals::HandoverThread::Work>& batch) {
    // The futures and their references are left as they are: nobody will await them.
    if (interpreter_going_away()) return;
    const PyGILState_STATE state = PyGILState_Ensure();
    for (signals::HandoverThread::Work& work : batch) work();
    PyGILState_Release(state);
}

// Never destroyed: its thread may be waiting for the interpreter lock while the process exits.
signals::HandoverThread& completer() {
    static signals::HandoverThread* const thread = new signals::HandoverThread(&run_completions);
    return *thread;
}

signals::ReceiveCompletion completion_for(std::shared_ptr<FutureDelivery> delivery) {
    return [delivery = std::move(delivery)](std::optional<signals::RecvOutcome> outcome) {
        completer().hand_over([delivery, outcome = std::move(outcome)] { deliver(*delivery, outcome); });
    };
}

// ---- awaitable receive: cancelling it -----------------------------------------------------------

// The future's done callback is a builtin function whose self is a capsule holding the receive.
constexpr const char* pending_capsule_name = "zelvo_core.pending_signal_receive";
using HeldPendingReceive = std::shared_ptr<signals::PendingReceive>;

void drop_pending_receive(PyObject* capsule) noexcept {
    delete static_cast<HeldPendingReceive*>(PyCapsule_GetPointer(capsule, pending_capsule_name));
}

PyObject* cancel_receive_if_cancelled(PyObject* capsule, PyObject* future) noexcept {
    return boundary(
        [&]() -> PyObject* {
            Ref cancelled = call_method<"cancelled">(future);
            if (check_status(PyObject_IsTrue(cancelled.get()))) {
                auto* pending = static_cast<HeldPendingReceive*>(PyCapsule_GetPointer(capsule, pending_capsule_name));
                if (!pending) throw_fetched();
                (*pending)->cancel();
            }
            return Py_NewRef(Py_None);
        },
        static_cast<PyObject*>(nullptr));
}

PyMethodDef cancel_definition = {"_cancel_signal_receive", &cancel_receive_if_cancelled, METH_O, nullptr};

Ref cancel_callback(HeldPendingReceive pending) {
    auto* held = new HeldPendingReceive(std::move(pending));
    PyObject* capsule = PyCapsule_New(held, pending_capsule_name, &drop_pending_receive);
    if (!capsule) {
        delete held;
        throw_fetched();
    }
    Ref owned_capsule = Ref::steal(capsule);
    return check(PyCFunction_NewEx(&cancel_definition, owned_capsule.get(), nullptr));
}

// ---- awaitable receive --------------------------------------------------------------------------

Ref recv_async(const Shared<SignalReceiverRecord>& self) {
    Ref loop = call(import_attribute("asyncio", "get_running_loop").get());
    Ref future = call_method<"create_future">(loop.get());
    completer().start();
    auto delivery = std::make_shared<FutureDelivery>();
    delivery->future = Ref(future).release();
    delivery->loop = Ref(loop).release();
    HeldPendingReceive pending;
    try {
        pending = self->receiver->receive_async(completion_for(delivery));
    } catch (...) {
        delivery->release();  // nothing was queued, so nothing else will release them
        throw;
    }
    try {
        call_method<"add_done_callback">(future.get(), cancel_callback(pending));
    } catch (...) {
        pending->cancel();
        throw;
    }
    return future;
}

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

const ClassMembers signal_hub_members =
    class_members<SignalHubRecord>({.constructor = constructor<SignalHubRecord, &construct_hub>(), .methods = hub_methods});

const ClassMembers signal_receiver_members = class_members<SignalReceiverRecord>({.methods = receiver_methods});

}  // namespace zelvo::py
