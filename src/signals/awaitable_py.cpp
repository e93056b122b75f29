// SignalFuture, the future of an awaitable signal receive, and the way by which a receive that has
// something to take reaches its future.
//
// Why a future of our own. asyncio hands a completed future's result to the awaiting task in a
// later loop step, and a task cancelled before that step (by a wait_for timeout) drops the result:
// a message taken to complete a plain future would be lost. So a SignalFuture that becomes ready
// does not take its outcome yet: it is taken when read (result(), exception(), or the awaiting
// coroutine resuming through __await__), and until then the future can still be cancelled, which
// leaves the outcome for the next receive:
//
//     pending --(the receive has something)--> ready --(read)--> finished
//        \_______________(cancel)_______________\_______> cancelled
//
// Becoming ready schedules the done callbacks (an awaiting task's wake-up among them). done() is
// true from `ready` on. Otherwise it follows asyncio's future protocol (asyncio.isfuture is true
// of it), so tasks, gather, wait, wait_for and shield treat it as one of their own. A task that
// is cancelled while the future it awaits is ready cancels the future (Task.cancel cancels the
// future it waits for, and wakes up to CancelledError when that succeeds), so the outcome stays.
//
// A ready future that nobody reads (gather with return_exceptions, asyncio.wait, a stopped loop,
// one kept after its loop closed, or none at all) holds its receiver's turn only while no other
// receive of that receiver waits (signals/bridge.hpp). Once one does, the receive keeps its
// outcome, out of the channel, and the next receive goes on with the next message. The outcome
// is still the future's only once read: cancelled or freed before that, the future gives it back
// to its receiver, whose next receive gets it ahead of newer messages.
//
// Garbage. A future holding an exception is in a cycle once the exception has been raised into a
// coroutine that refers to the future (future -> exception -> traceback -> frame -> future), so the
// class takes part in cyclic garbage collection. A pending future is owned by its receive until it
// is settled, which keeps it alive whatever else refers to it.
//
// The way to the loop. A receive waits without a thread (signals/bridge.hpp): the send that gives
// it something pushes it onto the ready queue, whose one thread takes the interpreter lock once per
// batch and schedules, on each loop with receives in the batch, one call that settles them all:
//
//     loop thread          publishing thread      ready queue thread         loop thread
//     recv_async() ──────> publish wakes the ───> call_soon_threadsafe ─────> settle_receives:
//     returns the future   waiting receives       once per loop              the futures become
//                                                                            ready
//
// Settling runs on the loop's thread, as cancel() does, so a future cancelled before it is settled
// is seen as such, and its receive takes nothing. A receive whose loop is closed is ended when the
// call is refused or dropped unrun, also taking nothing. Until it is settled, a receive owns a
// reference to its future, released with the interpreter lock held by the path that settles or
// ends it; no other thread touches a Python object.
#include "signals/awaitable_py.hpp"

#include "binding/bind.hpp"
#include "binding/call.hpp"
#include "binding/lock_released.hpp"
#include "binding/objects.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zelvo::py {

PythonOutcome python_outcome(const signals::RecvOutcome& outcome) {
    const auto exception = [](PyObject* type, const std::string& text) { return call(type, to_ref(text)); };
    if (const auto* lag = std::get_if<signals::Lagged>(&outcome))
        return {.error = exception(PyExc_RuntimeError, "Channel Lagged: missed " + std::to_string(lag->missed) + " messages")};
    if (std::holds_alternative<signals::Closed>(outcome)) return {.error = exception(PyExc_StopAsyncIteration, "Channel Closed")};
    return {.result = to_ref(std::get<signals::Message>(outcome).text)};
}

namespace {

using signals::AwaitableReceive;
using signals::ReadyBatch;
using Withdrawal = signals::AwaitableReceive::Withdrawal;

// ---- the receive behind a future ----------------------------------------------------------------

// `future` is owned until the receive is settled or ends, and released with the interpreter lock
// held (never by the destructor, which may run on any thread); `loop` is the future's, valid while
// `future` is held. The caller of release() holds the receive itself.
struct FutureReceive : AwaitableReceive {
    FutureReceive(signals::ReadyQueue& queue, PyObject* future_loop) : AwaitableReceive(queue), loop(future_loop) {}

    void release() noexcept {
        loop = nullptr;
        Ref::steal(std::exchange(future, nullptr));  // releasing the future may run Python code
    }

    PyObject* future = nullptr;
    PyObject* loop;
};

FutureReceive& future_receive(AwaitableReceive& receive) { return static_cast<FutureReceive&>(receive); }

void schedule_settling(ReadyBatch& batch);

// Never destroyed: its thread may be waiting for the interpreter lock while the process exits.
signals::ReadyQueue& ready_queue() {
    static signals::ReadyQueue* const queue = new signals::ReadyQueue(&schedule_settling);
    return *queue;
}

void hand_on(std::shared_ptr<AwaitableReceive> ready) noexcept {
    if (ready) ready_queue().push(std::move(ready));
}

void hand_on(ReadyBatch ready) noexcept {
    while (std::shared_ptr<AwaitableReceive> receive = ready.pop()) hand_on(std::move(receive));
}

// Ends a receive that will not be settled, taking nothing.
void abandon(const std::shared_ptr<AwaitableReceive>& receive) noexcept {
    ReadyBatch next = receive->finish(false);
    future_receive(*receive).release();
    hand_on(std::move(next));
}

void abandon_all(ReadyBatch& batch) noexcept {
    while (std::shared_ptr<AwaitableReceive> receive = batch.pop()) abandon(receive);
}

// A builtin function of no arguments whose self is a capsule that owns `value`, moved into it; the
// capsule's destructor drops it. When the function cannot be made, `value` stays where it was, or,
// once in the capsule, is dropped with it.
template <class T>
Ref call_holding(T& value, const char* capsule_name, PyCapsule_Destructor drop, PyMethodDef& definition) {
    auto held = std::make_unique<T>(std::move(value));
    PyObject* capsule = PyCapsule_New(held.get(), capsule_name, drop);
    if (!capsule) {
        value = std::move(*held);
        throw_fetched();
    }
    held.release();
    const Ref owned_capsule = Ref::steal(capsule);
    return check(PyCFunction_NewEx(&definition, owned_capsule.get(), nullptr));
}

template <class T>
T* held_in(PyObject* capsule, const char* capsule_name) {
    return static_cast<T*>(PyCapsule_GetPointer(capsule, capsule_name));
}

// ---- SignalFuture -------------------------------------------------------------------------------

struct DoneCallback {
    Ref function;
    Ref context;
};

struct SignalFuture {
    static constexpr ClassId class_id = ClassId::SignalFuture;
    enum class Phase { pending, ready, finished, cancelled };

    SignalFuture(Ref future_loop, std::shared_ptr<FutureReceive> its_receive)
        : loop(std::move(future_loop)), receive(std::move(its_receive)) {}
    SignalFuture(SignalFuture&&) noexcept = default;
    // Freed while ready: nobody read the outcome, which stays in the channel, or is given back to
    // the receiver when the receive had kept it.
    ~SignalFuture() {
        if (phase == Phase::ready && receive) hand_on(receive->finish(false));
    }

    int visit_references(visitproc visit, void* arg) const noexcept {
        for (const Ref* held : {&loop, &outcome.result, &outcome.error, &cancel_message}) Py_VISIT(held->get());
        for (const DoneCallback& callback : callbacks) {
            Py_VISIT(callback.function.get());
            Py_VISIT(callback.context.get());
        }
        return 0;
    }

    // Only a future that is no longer pending is ever collected. Everything is taken out before
    // it is released, since releasing it may run Python code that uses the future.
    void clear_references() noexcept {
        const PythonOutcome released_outcome = std::exchange(outcome, {});
        const std::vector<DoneCallback> released_callbacks = std::exchange(callbacks, {});
        const Ref released_message = std::exchange(cancel_message, Ref::none());
        const Ref released_loop = std::exchange(loop, Ref::none());
    }

    Phase phase = Phase::pending;
    Ref loop;
    std::shared_ptr<FutureReceive> receive;   // pending and ready: the receive it takes through
    const signals::Peeked* peeked = nullptr;  // ready: what consuming it takes, held by `receive`
    PythonOutcome outcome;                    // finished
    Ref cancel_message = Ref::none();
    std::vector<DoneCallback> callbacks;  // pending
    bool blocking = false;                // _asyncio_future_blocking
};

using Phase = SignalFuture::Phase;

// Every method below takes the borrows it needs for a few steps that run no Python code, and calls
// Python (the loop's call_soon, a comparison, an exception's constructor) only once it has given
// them back: the loop's call_soon may look at the future it is handed, and another thread may look
// at the future while its loop completes it, and neither may find it borrowed.

Ref asyncio_attribute(const char* name) { return import_attribute("asyncio", name); }

Ref cancelled_error(const Ref& message) {
    Ref type = asyncio_attribute("CancelledError");
    return message.is_none() ? call(type.get()) : call(type.get(), message);
}

// The keyword names of call_soon(function, future, context=context), made once per process.
PyObject* context_keyword() {
    static PyObject* names = nullptr;
    if (!names) names = check(PyTuple_Pack(1, interned<"context">())).release();
    return names;
}

// loop.call_soon(function, future, context=context), as asyncio's futures schedule their
// callbacks: the loop runs each in its context, and one whose context cannot run it is an error
// of that callback alone, which the loop reports to its exception handler.
void schedule_callback(PyObject* loop, const DoneCallback& callback, PyObject* future) {
    std::array<PyObject*, 5> stack{nullptr, loop, callback.function.get(), future, callback.context.get()};
    check(into_python<PyObject_VectorcallMethod>(interned<"call_soon">(), stack.data() + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 context_keyword()));
}

// On leaving `pending`: the callbacks, taken out of the future, are scheduled in the order they
// were added.
void schedule_callbacks(PyObject* loop, const std::vector<DoneCallback>& callbacks, PyObject* future) {
    for (const DoneCallback& callback : callbacks) schedule_callback(loop, callback, future);
}

// ready -> finished: the outcome is read, and its receive takes it. A failure to build the
// outcome's Python side takes nothing and leaves the future ready. Runs no Python code: the
// outcome is a str or an exception of a builtin type.
void consume(SignalFuture& future) {
    PythonOutcome outcome = python_outcome(future.peeked->outcome);
    ReadyBatch next = future.receive->finish(true);
    future.phase = Phase::finished;
    future.outcome = std::move(outcome);
    future.peeked = nullptr;
    future.receive.reset();
    hand_on(std::move(next));
}

// What reading the future found, taken under its borrow, consuming a ready future.
struct ReadOutcome {
    Phase phase;
    PythonOutcome outcome;  // finished
    Ref cancel_message;     // cancelled
};

ReadOutcome read_outcome(const Object<SignalFuture>& self) {
    const Exclusive<SignalFuture> future = self.borrow_mut();
    if (future->phase == Phase::ready) consume(*future);
    return {.phase = future->phase, .outcome = future->outcome, .cancel_message = future->cancel_message};
}

// The outcome of a finished future, consuming a ready one. Raises InvalidStateError with
// `not_ready` while it is pending, and CancelledError once it is cancelled.
PythonOutcome finished_outcome(const Object<SignalFuture>& self, const char* not_ready) {
    ReadOutcome read = read_outcome(self);
    if (read.phase == Phase::pending)
        throw Error::captured(call(asyncio_attribute("InvalidStateError").get(), to_ref(not_ready)));
    if (read.phase == Phase::cancelled) throw Error::captured(cancelled_error(read.cancel_message));
    return std::move(read.outcome);
}

Ref future_result(const Object<SignalFuture>& self) {
    PythonOutcome outcome = finished_outcome(self, "Result is not ready.");
    if (outcome.error) throw Error::captured(std::move(outcome.error));
    return std::move(outcome.result);
}

Ref future_exception(const Object<SignalFuture>& self) {
    PythonOutcome outcome = finished_outcome(self, "Exception is not set.");
    return outcome.error ? std::move(outcome.error) : Ref::none();
}

// A future is cancelled until it is read, ready or not: its receive ends taking nothing, and
// gives back what it had kept, for the receiver's next receive.
bool future_cancel(const Object<SignalFuture>& self, Ref msg) {
    std::shared_ptr<FutureReceive> receive;
    Ref loop;
    std::vector<DoneCallback> callbacks;
    {
        const Exclusive<SignalFuture> future = self.borrow_mut();
        if (future->phase == Phase::finished || future->phase == Phase::cancelled) return false;
        future->phase = Phase::cancelled;
        std::swap(future->cancel_message, msg);  // the one it replaces is released after the borrow
        future->peeked = nullptr;
        receive = std::move(future->receive);
        loop = future->loop;
        callbacks = std::exchange(future->callbacks, {});
    }
    // Pending: it reaches no settler, or its settler finds it cancelled; ready: it has ended.
    if (receive->withdraw() == Withdrawal::withdrawn) receive->release();  // no settler will release it
    schedule_callbacks(loop.get(), callbacks, self.get());
    return true;
}

bool future_cancelled(const Shared<SignalFuture>& self) { return self->phase == Phase::cancelled; }

bool future_done(const Shared<SignalFuture>& self) { return self->phase != Phase::pending; }

// contextvars.copy_context, looked up once and kept for the process (gather adds a callback without
// a context to every future it is given).
PyObject* copy_context_function() {
    static PyObject* function = nullptr;
    if (!function) function = import_attribute("contextvars", "copy_context").release();
    return function;
}

void future_add_done_callback(const Object<SignalFuture>& self, Ref fn, Ref context) {
    // As asyncio's futures do: without a context, the callback runs in a copy of the current one.
    if (context.is_none()) context = call(copy_context_function());
    DoneCallback callback{.function = std::move(fn), .context = std::move(context)};
    Ref loop;
    {
        const Exclusive<SignalFuture> future = self.borrow_mut();
        if (future->phase == Phase::pending) {
            future->callbacks.push_back(std::move(callback));
            return;
        }
        loop = future->loop;
    }
    schedule_callback(loop.get(), callback, self.get());
}

// Compares the callbacks as they were at the call, with the future free, then removes those that
// compared equal and are still there; a comparison that raises changes nothing.
std::size_t future_remove_done_callback(const Object<SignalFuture>& self, Ref fn) {
    std::vector<Ref> functions;
    {
        const Shared<SignalFuture> future = self.borrow();
        for (const DoneCallback& callback : future->callbacks) functions.push_back(callback.function);
    }
    std::vector<PyObject*> equal;
    for (const Ref& function : functions)
        if (check_status(into_python<PyObject_RichCompareBool>(function.get(), fn.get(), Py_EQ)) != 0)
            equal.push_back(function.get());
    std::vector<DoneCallback> removed;  // released after the borrow
    {
        const Exclusive<SignalFuture> future = self.borrow_mut();
        std::vector<DoneCallback> kept;
        for (DoneCallback& callback : future->callbacks) {
            const bool matches = std::find(equal.begin(), equal.end(), callback.function.get()) != equal.end();
            (matches ? removed : kept).push_back(std::move(callback));
        }
        future->callbacks.swap(kept);
    }
    return removed.size();
}

Ref future_get_loop(const Shared<SignalFuture>& self) { return self->loop; }

Ref future_make_cancelled_error(const Object<SignalFuture>& self) {
    const Ref message = self.borrow()->cancel_message;
    return cancelled_error(message);
}

Ref future_cancel_message(const Shared<SignalFuture>& self) { return self->cancel_message; }

bool future_blocking(const Shared<SignalFuture>& self) { return self->blocking; }

void set_future_blocking(const Object<SignalFuture>& self, PyObject* value) {
    if (!value) raise(exc::AttributeError, "cannot delete attribute");
    const bool blocking = is_true(value);
    self.borrow_mut()->blocking = blocking;
}

// `await future` iterates the future itself, as asyncio's futures do: a pending future hands
// itself to the awaiting task, which clears _asyncio_future_blocking and waits for it to be done;
// the next step returns the result, consuming it. A step while still pending and blocking means
// that no task took the future.
Ref future_itself(const Object<SignalFuture>& self) { return self.ref(); }

std::variant<Ref, Returned> future_step(const Object<SignalFuture>& self) {
    {
        const Exclusive<SignalFuture> future = self.borrow_mut();
        if (future->phase == Phase::pending) {
            if (future->blocking) raise(exc::RuntimeError, "await wasn't used with future");
            future->blocking = true;
            return self.ref();
        }
    }
    return Returned{future_result(self)};
}

constinit MethodEntry future_methods[] = {
    method<"cancel", "(msg=None)", &future_cancel>(),
    method<"cancelled", "()", &future_cancelled>(),
    method<"done", "()", &future_done>(),
    method<"result", "()", &future_result>(),
    method<"exception", "()", &future_exception>(),
    method<"add_done_callback", "(fn, context=None)", &future_add_done_callback>(),
    method<"remove_done_callback", "(fn)", &future_remove_done_callback>(),
    method<"get_loop", "()", &future_get_loop>(),
    method<"_make_cancelled_error", "()", &future_make_cancelled_error>(),
    {},
};

constinit PyGetSetDef future_getsets[] = {
    property<"_asyncio_future_blocking", &future_blocking, &set_future_blocking>(),
    getter<"_cancel_message", &future_cancel_message>(),
    {},
};

constinit const SlotEntry future_slots[] = {
    slot(Py_am_await, &unary_slot<&future_itself>),
    slot(Py_tp_iter, &unary_slot<&future_itself>),
    slot(Py_tp_iternext, &iternext_slot<&future_step>),
    {},
};

// ---- settling on the loop -----------------------------------------------------------------------

// The receives that got the turn ready at once after one that ended on this loop: those of this
// loop are settled in the same call, the others handed to the ready queue.
void pass_on(ReadyBatch next, PyObject* loop, ReadyBatch& same_loop) noexcept {
    while (std::shared_ptr<AwaitableReceive> receive = next.pop()) {
        if (future_receive(*receive).loop == loop) {
            same_loop.push(std::move(receive));
        } else {
            hand_on(std::move(receive));
        }
    }
}

// A pending future gets what its receive would take and becomes ready; false when the receive had
// nothing after all (it waits again, and comes back through the ready queue). A failure to look
// (std::bad_alloc) ends the receive, taking nothing, and the future with the failure.
bool make_ready(SignalFuture& future, AwaitableReceive& receive) {
    try {
        future.peeked = receive.peek();
    } catch (const std::bad_alloc&) {
        hand_on(receive.finish(false));
        future.receive.reset();
        PyErr_NoMemory();  // its MemoryError is made without allocating
        future.outcome.error = Ref::steal(PyErr_GetRaisedException());
        future.phase = Phase::finished;
        return true;
    }
    if (!future.peeked) return false;
    future.phase = Phase::ready;
    return true;
}

// On the loop's thread: a ready receive makes its future ready, or ends, taking nothing, when the
// future was cancelled meanwhile.
void settle(const std::shared_ptr<AwaitableReceive>& ready, ReadyBatch& same_loop) {
    FutureReceive& receive = future_receive(*ready);
    if (!receive.future) throw Fault("a signal receive was settled twice");
    const Ref object = Ref::borrow(receive.future);
    Ref loop;
    std::vector<DoneCallback> callbacks;
    {
        const Exclusive<SignalFuture> future = Exclusive<SignalFuture>::held(object.get());
        if (future->phase != Phase::pending) {
            pass_on(ready->finish(false), receive.loop, same_loop);
        } else {
            if (!make_ready(*future, *ready)) return;
            pass_on(ready->will_be_settled(), receive.loop, same_loop);
            loop = future->loop;
            callbacks = std::exchange(future->callbacks, {});
        }
    }
    receive.release();  // from now on, freeing the future ends the receive
    schedule_callbacks(loop.get(), callbacks, object.get());
}

// Settles a batch of one loop in order, on that loop's thread. An ordinary failure is reported as
// unraisable and the next receive is settled; any other hands the rest back to the ready queue and
// is thrown on.
void settle_on_loop(ReadyBatch& batch) {
    while (std::shared_ptr<AwaitableReceive> ready = batch.pop()) {
        try {
            settle(ready, batch);
        } catch (const abi::__forced_unwind&) {
            hang_ended_thread();  // a daemon thread running the loop, which the interpreter is ending
        } catch (...) {
            set_error_from_current_exception();
            Error error = Error::fetch();
            if (!error.is_ordinary()) {
                while (std::shared_ptr<AwaitableReceive> rest = batch.pop()) hand_on(std::move(rest));
                throw std::move(error);
            }
            std::move(error).restore();
            into_python<PyErr_WriteUnraisable>(nullptr);
        }
    }
}

// The call scheduled on a loop holds its batch in a capsule; a capsule freed before the call ran
// (the loop was closed, or refused the call) ends what it still holds, taking nothing.
constexpr const char* kBatchCapsuleName = "zelvo_core.ready_signal_receives";

ReadyBatch* batch_in(PyObject* capsule) { return held_in<ReadyBatch>(capsule, kBatchCapsuleName); }

// A destructor: it may run while an exception is being raised, which it leaves as it was.
void drop_batch(PyObject* capsule) noexcept {
    PyObject* const raised = PyErr_GetRaisedException();
    if (const std::unique_ptr<ReadyBatch> batch(batch_in(capsule)); batch) {
        abandon_all(*batch);
    } else {
        into_python<PyErr_WriteUnraisable>(capsule);
    }
    PyErr_SetRaisedException(raised);
}

PyObject* settle_receives(PyObject* capsule, PyObject*) noexcept {
    return boundary(
        [&]() -> PyObject* {
            ReadyBatch* batch = batch_in(capsule);
            if (!batch) throw_fetched();
            settle_on_loop(*batch);
            return Py_NewRef(Py_None);
        },
        static_cast<PyObject*>(nullptr));
}

PyMethodDef settle_definition = {"_settle_signal_receives", &settle_receives, METH_NOARGS, nullptr};

// ---- the ready queue's thread -------------------------------------------------------------------

// Once the loop has the call, its receives are sure to be settled (or ended, should the loop close
// without running it): each may keep its outcome for others waiting. They are told so through
// references taken beforehand, since the call may run, and drop them, before the scheduling returns.
void schedule_on_loop(PyObject* loop, ReadyBatch& batch) noexcept {
    try {
        std::vector<std::shared_ptr<AwaitableReceive>> receives;
        batch.for_each([&receives](const std::shared_ptr<AwaitableReceive>& receive) { receives.push_back(receive); });
        const Ref settle_call = call_holding(batch, kBatchCapsuleName, &drop_batch, settle_definition);
        if (const Ref scheduled = Ref::steal(call_method_raw<"call_soon_threadsafe">(loop, settle_call)); scheduled) {
            for (const std::shared_ptr<AwaitableReceive>& receive : receives) hand_on(receive->will_be_settled());
        } else {
            discard_ordinary_error();  // refused: the loop is closed, and freeing the call ends its receives
        }
    } catch (const abi::__forced_unwind&) {
        hang_ended_thread();
    } catch (...) {
        // Nobody called this thread to hear of a failure: it can only be reported.
        set_error_from_current_exception();
        into_python<PyErr_WriteUnraisable>(loop);
    }
    abandon_all(batch);  // what the call could not take
}

// On the ready queue's thread: one call per loop that has receives in the batch.
void schedule_settling(ReadyBatch& batch) {
    const InterpreterLockTaken lock;
    while (!batch.empty()) {
        PyObject* const loop = future_receive(*batch.front()).loop;
        ReadyBatch same_loop = batch.extract([loop](AwaitableReceive& receive) { return future_receive(receive).loop == loop; });
        schedule_on_loop(loop, same_loop);
    }
}

}  // namespace

Ref receive_async(const std::shared_ptr<signals::SharedReceiver>& receiver) {
    Ref loop = call(import_attribute("asyncio", "get_running_loop").get());
    ready_queue().start();
    auto receive = std::make_shared<FutureReceive>(ready_queue(), loop.get());
    Ref future = create(SignalFuture(loop, receive));
    receive->future = Ref(future).release();
    ReadyBatch ready;
    try {
        ready = receiver->receive_async(receive);
    } catch (...) {
        receive->release();  // nothing was queued, so nothing else will release it
        throw;
    }
    // Ready now: this receive, or those that got the turn from a ready holder that kept its
    // outcome. Those of this loop are settled at once.
    ReadyBatch now = ready.extract([&loop](AwaitableReceive& got) { return future_receive(got).loop == loop.get(); });
    hand_on(std::move(ready));
    settle_on_loop(now);
    return future;
}

const ClassRecord signal_future_class = class_record<SignalFuture>({.name = "SignalFuture",
                                                                    .module = "zelvo_core",
                                                                    .slots = future_slots,
                                                                    .methods = future_methods,
                                                                    .getsets = future_getsets});

}  // namespace zelvo::py
