// Receives that several callers share on one signal receiver, and the thread that hands awaitable
// receives on once they have something to take.
//
// A SharedReceiver owns one channel Receiver and serves the receives made on it one at a time, in
// the order they arrive, whichever kind they are:
//
//     blocking    waits on the caller's own thread in bounded steps, so that the caller can do
//                 other things between them (the binding gives up the interpreter lock around
//                 each step and runs the signal handlers between them)
//     awaitable   waits without a thread: once it has something to take it is pushed onto its
//                 ReadyQueue, whose thread hands it on to be settled (the binding settles it on
//                 the event loop of its future)
//
// The turn. At most one receive holds the turn and waits on the channel; the others queue behind
// it and get the turn in arrival order as it is released:
//
//     holder A (waiting)   line B -> C
//     message 1 arrives:   A takes message 1        holder B (waiting)   line C
//
// So concurrent receives on one receiver take different messages, in the order they were made.
//
// Nothing leaves the channel before the receive can hand it on. A receive looks first (peek) and
// takes only when its caller says so: a blocking receive once the caller has built what it
// returns, an awaitable one once the settler has handed the outcome to the future. A receive that
// ends any other way (withdrawn, its future done, its loop gone, an interrupt, a failure to build
// the result) takes nothing, and the message or the lag stays for the next receive, in order.
//
// No thread per awaitable receive. Only the turn holder waits on the channel, and an awaitable
// holder does so by arming its receiver as the channel's Waker: the send that gives it something
// wakes it on the sending thread, which pushes it onto its ReadyQueue. Any number of awaitable
// receives, on any number of receivers, thus need no thread beyond the ReadyQueue's one.
//
// No lock of this file is held while a wake, a batch runner or a settler runs, and none is held
// while waiting for anything but the channel's lock. Order: receiver, then channel; a ReadyQueue's
// lock is taken alone.
#pragma once

#include "signals/channel.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace zelvo::signals {

class SharedReceiver;
class ReadyQueue;
class ReadyBatch;
class BlockingReceive;

// One awaitable receive. Its owner derives from it to keep what settling needs (the binding: the
// future and its loop), makes it with the ReadyQueue that is to hand it on, and queues it with
// SharedReceiver::receive_async. Its phase changes only under its receiver's mutex:
//
//     queued --(the turn)--> waiting --(something to take)--> ready --(finish)--> ended
//        \__________________\______________(withdraw)___________________________/
//
// A ready receive is on its ReadyQueue, or with the settler that the queue's batch runner handed
// it to, and leaves that phase only through finish(): the settler must call it exactly once.
class AwaitableReceive {
public:
    explicit AwaitableReceive(ReadyQueue& ready) noexcept : ready_(ready) {}
    AwaitableReceive(const AwaitableReceive&) = delete;
    AwaitableReceive& operator=(const AwaitableReceive&) = delete;
    virtual ~AwaitableReceive() = default;

    ReadyQueue& ready_queue() const noexcept { return ready_; }

    // For the settler of a ready receive. What it would take; nullopt when it had nothing after
    // all, and then it waits again and comes back through its queue (no finish() then). May throw
    // std::bad_alloc, changing nothing.
    std::optional<Peeked> peek();

    // For the settler of a ready receive: ends it, taking what peek() returned when `taken` is
    // given and nothing otherwise, and passes the turn on. Returns the receive that got the turn
    // when it is ready at once: the caller settles it or pushes it onto its queue.
    std::shared_ptr<AwaitableReceive> finish(const Peeked* taken) noexcept;

    // From any thread: ends a queued or waiting receive, which takes nothing; true when it ended
    // now. False when it was never queued, has ended, or is ready (about to be woken included):
    // then it goes to its settler as usual, who finds it unwanted.
    bool withdraw() noexcept;

private:
    friend class SharedReceiver;
    friend class ReadyBatch;
    enum class Phase { queued, waiting, ready, ended };

    ReadyQueue& ready_;
    std::shared_ptr<SharedReceiver> owner_;         // set once, by receive_async
    Phase phase_ = Phase::queued;                   // guarded by the owner's mutex
    std::shared_ptr<AwaitableReceive> next_ready_;  // guarded by whoever holds the batch it is in
};

// Ready receives in the order they became ready, chained through the receives themselves, so
// that adding one never allocates and a chain of any length is dropped without recursion.
class ReadyBatch {
public:
    ReadyBatch() = default;
    ReadyBatch(ReadyBatch&& other) noexcept;
    ReadyBatch& operator=(ReadyBatch&& other) noexcept;
    // Drops what is left: those receives are never settled.
    ~ReadyBatch();

    bool empty() const noexcept { return first_ == nullptr; }
    AwaitableReceive* front() const noexcept { return first_.get(); }
    void push(std::shared_ptr<AwaitableReceive> receive) noexcept;
    // The first receive, or null when the batch is empty.
    std::shared_ptr<AwaitableReceive> pop() noexcept;

    // Moves every receive for which `belongs` holds into the batch returned; both keep their order.
    template <class Predicate>
    ReadyBatch extract(Predicate&& belongs) {
        ReadyBatch taken, kept;
        while (std::shared_ptr<AwaitableReceive> receive = pop()) {
            const bool goes = belongs(*receive);
            (goes ? taken : kept).push(std::move(receive));
        }
        *this = std::move(kept);
        return taken;
    }

private:
    std::shared_ptr<AwaitableReceive> first_;
    AwaitableReceive* last_ = nullptr;
};

// Hands ready receives to `run_batch` on a thread of its own, started on first need. All that is
// pushed while a batch runs goes into the next batch together, so that a costly step shared by all
// of it (taking the interpreter lock) is paid once per batch.
class ReadyQueue {
public:
    // Settles every receive of the batch, or hands each on to be settled; what it leaves in the
    // batch is dropped unsettled. It must not throw.
    using BatchRunner = std::function<void(ReadyBatch& batch)>;

    explicit ReadyQueue(BatchRunner run_batch);
    // Runs what was pushed, then ends the thread. A queue that is never destroyed (the process's
    // own) leaves its thread to the end of the process.
    ~ReadyQueue();
    ReadyQueue(const ReadyQueue&) = delete;
    ReadyQueue& operator=(const ReadyQueue&) = delete;

    // Starts the thread unless it runs. Throws Fault when it cannot be started.
    void start();
    // start() must have succeeded.
    void push(std::shared_ptr<AwaitableReceive> receive) noexcept;

private:
    void run();

    const BatchRunner run_batch_;
    std::mutex mutex_;
    std::condition_variable pushed_;
    ReadyBatch pending_;
    bool stopping_ = false;
    std::thread thread_;
};

class SharedReceiver : public Waker, public std::enable_shared_from_this<SharedReceiver> {
public:
    static std::shared_ptr<SharedReceiver> make(Receiver receiver);

    // Queues an awaitable receive, made for this call alone. Returns true when it got the turn
    // and has something to take at once: it is then ready, and the caller settles it instead of
    // its queue. Throws std::bad_alloc only, and nothing is queued then.
    bool receive_async(const std::shared_ptr<AwaitableReceive>& receive);

    // Use make(): the receiver must be owned by a shared_ptr.
    struct Token {
        explicit Token() = default;
    };
    SharedReceiver(Token, Receiver receiver) noexcept;

private:
    friend class AwaitableReceive;
    friend class BlockingReceive;
    using InLine = std::variant<std::shared_ptr<AwaitableReceive>, BlockingReceive*>;

    // The channel has something for the awaitable holder.
    void wake() noexcept override;
    // The caller holds mutex_ for these two.
    // Gives the turn to the next in line, or frees it. Returns an awaitable receive that got it
    // with something to take at once, which the caller settles or pushes once it has unlocked.
    std::shared_ptr<AwaitableReceive> pass_turn() noexcept;
    // `receive` has the turn: arms the channel for it, or makes it ready when there is something
    // already. Returns whether it is ready.
    bool start_waiting(AwaitableReceive& receive) noexcept;

    std::mutex mutex_;
    std::condition_variable turn_given_;  // a blocking receive in the line got the turn
    bool turn_taken_ = false;
    std::deque<InLine> line_;
    std::shared_ptr<AwaitableReceive> holder_;  // the awaitable holding the turn, if one does
    // Used by the holder of the turn only (the channel guards the position itself).
    Receiver receiver_;
};

// One blocking receive, driven by its caller's thread in bounded steps. Destroying it leaves the
// line or passes the turn on; it takes nothing but what take() is given.
class BlockingReceive {
public:
    // Takes the turn when it is free, else joins the line. Throws std::bad_alloc only.
    explicit BlockingReceive(std::shared_ptr<SharedReceiver> receiver);
    ~BlockingReceive();
    BlockingReceive(const BlockingReceive&) = delete;
    BlockingReceive& operator=(const BlockingReceive&) = delete;

    // Waits up to `timeout` for the turn and then for something to receive. What it would take,
    // or nullopt when the time ran out first; takes nothing. May throw std::bad_alloc.
    std::optional<Peeked> wait_for(std::chrono::nanoseconds timeout);
    // Takes what wait_for returned.
    void take(const Peeked& peeked);

private:
    friend class SharedReceiver;
    std::shared_ptr<SharedReceiver> receiver_;
    bool holding_ = false;  // guarded by the receiver's mutex
};

}  // namespace zelvo::signals
