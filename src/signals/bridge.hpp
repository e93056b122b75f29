// Receives that several callers share on one signal receiver, the threads that serve the
// awaitable ones, and the one thread that hands their outcomes back.
//
// A SharedReceiver owns one channel Receiver and serves the receives made on it one at a time, in
// the order they arrive, whichever kind they are:
//
//     blocking    waits on the caller's own thread (the binding gives up the interpreter lock
//                 around that wait, and only there)
//     awaitable   waits on a bridge thread and hands its outcome to a completion callback; it
//                 can be cancelled at any point
//
// The turn. At most one receive holds the turn and waits on the channel; the others queue behind
// it and get the turn in arrival order as it is released:
//
//     holder A (waiting)   queue B -> C
//     message 1 arrives:   A returns message 1        holder B (waiting)   queue C
//
// So concurrent receives on one receiver take different messages, in the order they were made.
//
// Cancelling an awaitable receive never loses a message. Still queued, it leaves the queue.
// Holding the turn, its wait is stopped, and the channel's cancellable receive takes nothing once
// stopped, even when a message was ready. Only a receive that had taken its message before the
// cancellation came ends with that message; the completion's owner then drops it.
//
// Bridge threads. The channel offers blocking waits only, so an awaitable receive that holds the
// turn occupies a thread. A receiver with awaitable receives outstanding reserves one bridge
// thread for them (only its turn holder ever waits), so passing the turn on never has to start a
// thread: threads are started, and can fail to start, only inside receive_async, on the caller's
// thread. Started threads are kept and reused; there are never more than the largest number of
// receivers that had awaitable receives outstanding at one time.
//
// No lock of this file is held while a completion runs, and none is ever held while waiting for
// anything but another lock of this file or the channel's (order: receiver, then thread pool).
#pragma once

#include "signals/channel.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace zelvo::signals {

// Receives an awaitable receive's end: its outcome, or nullopt when it ended without taking
// anything (cancelled). Called exactly once, on a bridge thread or on the thread that cancelled the
// receive, with no lock held. It must not throw (what it throws is dropped).
using ReceiveCompletion = std::function<void(std::optional<RecvOutcome>)>;

class SharedReceiver;

namespace detail {
struct ReceiveRequest;
class BridgeThreads;
}  // namespace detail

// An awaitable receive that has been started; cancelling is all one can do with it.
class PendingReceive {
public:
    PendingReceive(std::shared_ptr<SharedReceiver> owner, std::shared_ptr<detail::ReceiveRequest> request) noexcept;

    // Ends the receive without taking a message, unless it has one already. Safe from any thread,
    // any number of times; after the receive has ended it does nothing.
    void cancel();

private:
    std::shared_ptr<SharedReceiver> owner_;
    std::shared_ptr<detail::ReceiveRequest> request_;
};

class SharedReceiver : public std::enable_shared_from_this<SharedReceiver> {
public:
    static std::shared_ptr<SharedReceiver> make(Receiver receiver);

    // A receive that does not wait: the outcome when the turn is free and the channel has one
    // ready (a message, a lag or the close), else nullopt, and then nothing has changed.
    std::optional<RecvOutcome> try_receive();

    // Waits on the calling thread for the turn, then for the channel.
    RecvOutcome receive();

    // Queues an awaitable receive whose end goes to `complete`. Throws Fault when no bridge thread
    // can be started for it; nothing is queued then.
    std::shared_ptr<PendingReceive> receive_async(ReceiveCompletion complete);

    // Use make(): the receiver must be owned by a shared_ptr.
    struct Token {
        explicit Token() = default;
    };
    SharedReceiver(Token, Receiver receiver) noexcept;
    SharedReceiver(const SharedReceiver&) = delete;
    SharedReceiver& operator=(const SharedReceiver&) = delete;

private:
    friend class PendingReceive;
    friend class detail::BridgeThreads;
    using Request = detail::ReceiveRequest;
    struct TurnRelease;

    // On a bridge thread: the wait of an awaitable receive that holds the turn.
    void run_awaitable(const std::shared_ptr<Request>& request) noexcept;
    void cancel(const std::shared_ptr<Request>& request);
    // The caller holds mutex_ for these.
    // Gives the turn to the next queued receive (waking it, or handing it to the bridge threads),
    // or frees it. Neither step waits, so both are done under the lock.
    void pass_turn() noexcept;
    void submit(std::shared_ptr<Request> request) noexcept;
    void awaitable_ended() noexcept;

    std::mutex mutex_;
    std::condition_variable turn_given_;  // a blocking receive in the queue got the turn
    bool turn_taken_ = false;
    std::deque<std::shared_ptr<Request>> queue_;
    // Awaitable receives queued or holding the turn; a bridge thread is reserved while it is > 0.
    std::size_t awaitables_ = 0;
    // Used by the turn holder only, outside mutex_ (the channel guards the position itself).
    Receiver receiver_;
};

// Bridge threads started so far in this process (they are kept for reuse).
std::size_t bridge_thread_count();

// One thread, started on first need, that runs handed-over work in the order it was handed over.
// The work handed over meanwhile is given to `run_batch` together, so that a costly step shared
// by all of it (taking the interpreter lock) is paid once per batch.
class HandoverThread {
public:
    using Work = std::function<void()>;
    // Runs (or drops) every item, in order. It must not throw, except to end the thread by a
    // forced unwind (a thread that the interpreter ends while it waits for the interpreter lock).
    using BatchRunner = std::function<void(std::vector<Work>& batch)>;

    explicit HandoverThread(BatchRunner run_batch);
    // Runs what was handed over, then ends the thread. An instance that is never destroyed (the
    // process-wide one) leaves its thread to the process's end.
    ~HandoverThread();
    HandoverThread(const HandoverThread&) = delete;
    HandoverThread& operator=(const HandoverThread&) = delete;

    // Starts the thread unless it runs. Throws Fault when it cannot be started.
    void start();
    // Queues work for the thread; start() must have succeeded. Throws std::bad_alloc only.
    void hand_over(Work work);

private:
    void run();

    const BatchRunner run_batch_;
    std::mutex mutex_;
    std::condition_variable work_arrived_;
    std::vector<Work> queued_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zelvo::signals
