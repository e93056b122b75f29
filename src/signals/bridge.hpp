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
// Nothing is lost before the receive can hand it on. A receive looks first (peek) and takes only
// when its caller says so: a blocking receive once the caller has built what it returns, an
// awaitable one once its future has been read. A receive that ends any other way (withdrawn, its
// future cancelled or freed unread, its loop gone, an interrupt, a failure to build the result)
// takes nothing, and the message or the lag stays for the next receive, in order.
//
// A ready turn is not held against others. An awaitable receive that has something to take holds
// the turn until its settler finishes it only while no other receive waits: its settler may be
// slow to come (a stopped loop), or never finish it (a ready future kept after its loop closed).
// Once the receive is sure to be settled (will_be_settled) and another receive is in the line, it
// keeps what it saw (takes it out of the channel, on its own behalf) and the turn goes on, so the
// next receive has the next message:
//
//     holder A (ready: message 1 seen, sure to be settled)   line empty   -> nothing is taken
//     receive B arrives                                      -> A keeps message 1; B has message 2
//
// One that is not sure to be settled (its loop may have closed and refuse it) keeps nothing.
//
// Kept is not lost. A kept receive that is finished taking its outcome (its future was read) has
// taken it for good. One that ends any other way gives it back to its receiver, which hands what
// it was given back to its next receives before the channel's next, in channel order; a receive
// waiting on the channel meanwhile gets it at once:
//
//     A keeps message 1, B has message 2, C waits behind B
//     A is withdrawn (its future cancelled)   -> message 1 is given back
//     B takes message 2                       -> C has message 1, the receive after C message 3
//
// So among competing receives the order can differ from the channel's; with one receive at a
// time nothing is ever kept, and the order is the channel's.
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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

namespace zelvo::signals {

class SharedReceiver;
class ReadyQueue;
class ReadyBatch;
class BlockingReceive;

// The outcome that a receive has seen and may take, in a list node of its own: it moves between
// the receive and its receiver's given-back outcomes by splicing, so that giving a kept outcome
// back never allocates (nor fails). Handed between the two under the receiver's mutex.
struct SeenOutcome {
    std::list<Peeked> node;       // empty until something is seen; then one outcome, never changed
    bool out_of_channel = false;  // the channel no longer has it: kept, or handed over as given back
};

// One awaitable receive. Its owner derives from it to keep what settling needs (the binding: the
// future and its loop), makes it with the ReadyQueue that is to hand it on, and queues it with
// SharedReceiver::receive_async. Its phase changes only under its receiver's mutex:
//
//     queued --(the turn)--> waiting --(something to take)--> ready --(finish, withdraw)--> ended
//        |                      |                               |                               ^
//        +-----(withdraw)-------+--> ended                      +--(sure to be settled, and     |
//                                                                   another receive waits)--> kept
//
// A ready or kept receive is on its ReadyQueue, or with the settler that the queue's batch runner
// handed it to; its settler finishes it (finish() on an ended receive does nothing).
class AwaitableReceive {
public:
    // What withdraw() did. Either way it takes nothing: a kept outcome is given back.
    enum class Withdrawal {
        withdrawn,  // it ended now, and will not reach a settler
        ending,     // it ends, or has ended, on the way that has it (its settler)
    };

    explicit AwaitableReceive(ReadyQueue& ready) noexcept : ready_(ready) {}
    AwaitableReceive(const AwaitableReceive&) = delete;
    AwaitableReceive& operator=(const AwaitableReceive&) = delete;
    virtual ~AwaitableReceive() = default;

    ReadyQueue& ready_queue() const noexcept { return ready_; }

    // For the settler of a ready or kept receive. What it takes, seen once and the same from then
    // on (valid until it ends); null when it had nothing after all, and then it waits again and
    // comes back through its queue. May throw std::bad_alloc, changing nothing.
    const Peeked* peek();

    // For the settler: ends a ready or kept receive, taking what peek() saw when `take` is true and
    // nothing otherwise (a kept outcome is given back), and passes the turn on if it holds it; an
    // ended one stays as it is. Returns the receives that got the turn, or a given-back outcome,
    // ready at once: the caller settles them or pushes them onto their queues.
    [[nodiscard]] ReadyBatch finish(bool take) noexcept;

    // From any thread: ends a receive that has not been finished, taking nothing. See Withdrawal.
    Withdrawal withdraw() noexcept;

    // For the owner of a ready receive, once its settler is sure to come (the binding: its loop
    // accepted the call that settles it, or it settled it into a ready future): from now on it
    // keeps its outcome while another receive waits, and at once if one does. Returns the
    // receives that got the turn ready at once, as finish() does.
    [[nodiscard]] ReadyBatch will_be_settled() noexcept;

private:
    friend class SharedReceiver;
    friend class ReadyBatch;
    enum class Phase { queued, waiting, ready, kept, ended };

    ReadyQueue& ready_;
    std::shared_ptr<SharedReceiver> owner_;  // set once, by receive_async
    // Guarded by the owner's mutex:
    Phase phase_ = Phase::queued;
    bool unwanted_ = false;                         // withdrawn while its wake was under way: the wake ends it
    bool sure_ = false;                             // sure to be settled: it may keep its outcome
    SeenOutcome seen_;                              // set once, by peek() or when it keeps its outcome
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

    // Calls visit(receive) for each, in order, with the shared_ptr that the batch holds.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const std::shared_ptr<AwaitableReceive>* link = &first_; *link; link = &(*link)->next_ready_) visit(*link);
    }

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

    // Queues an awaitable receive, made for this call alone. Returns the receives that are ready
    // because of it: this one, when it got the turn with something to take at once, or those that
    // got the turn when a ready holder kept its outcome. The caller settles them or pushes them
    // onto their queues. Throws std::bad_alloc only, and nothing is queued then.
    [[nodiscard]] ReadyBatch receive_async(const std::shared_ptr<AwaitableReceive>& receive);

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
    // The caller holds mutex_ for these.
    // Gives the turn to the next in line, or frees it; holder_ is empty. An awaitable receive that
    // gets it with something to take at once goes into `ready`, which the caller settles or
    // pushes once it has unlocked.
    void pass_turn(ReadyBatch& ready) noexcept;
    // `receive` has the turn: arms the channel for it, or makes it ready when there is something
    // already. Returns whether it is ready.
    bool start_waiting(AwaitableReceive& receive) noexcept;
    // What the turn holder would take: what it has seen, else the first outcome given back (handed
    // over to it), else the channel's next (copied into `seen`). Null when there is nothing yet.
    // May throw std::bad_alloc, changing nothing.
    const Peeked* look(SeenOutcome& seen);
    // Takes what `seen` holds for good. Needs no mutex_ for a blocking receive's own `seen`: it
    // touches only that and the channel, which guards itself.
    void take(SeenOutcome& seen) noexcept;
    // Ends `seen` without taking it: what the channel still has stays there, the rest is given back.
    void leave(SeenOutcome& seen, ReadyBatch& ready) noexcept;
    // Puts an outcome that is out of the channel before the channel's next, in channel order (a
    // close needs no place: the channel reports it again), and wakes the holder if it waits.
    void give_back(SeenOutcome& seen, ReadyBatch& ready) noexcept;
    // The ready holder takes what it saw (looking first if it has not) out of the channel and keeps
    // it. False, and nothing changes, when it cannot (no memory to look, or nothing after all).
    bool keep_outcome(AwaitableReceive& holder) noexcept;
    // A ready holder that is sure to be settled keeps its outcome while others wait, and the turn
    // goes on. The holder is moved to `released`, for the caller to drop once it has unlocked.
    void give_way(std::shared_ptr<AwaitableReceive>& released, ReadyBatch& ready) noexcept;

    std::mutex mutex_;
    std::condition_variable turn_given_;  // a blocking receive in the line got the turn
    bool turn_taken_ = false;
    std::deque<InLine> line_;
    std::shared_ptr<AwaitableReceive> holder_;  // the awaitable holding the turn, if one does
    // Outcomes given back by kept receives, in channel order, each handed to the next look.
    std::list<Peeked> given_back_;
    // Whether given_back_ has any: a blocking holder waiting on the channel watches it.
    std::atomic<bool> has_given_back_{false};
    // Used by the holder of the turn only (the channel guards the position itself).
    Receiver receiver_;
};

// One blocking receive, driven by its caller's thread in bounded steps. Destroying it leaves the
// line or passes the turn on; it takes nothing unless take() is called.
class BlockingReceive {
public:
    // Takes the turn when it is free, else joins the line. Throws std::bad_alloc only.
    explicit BlockingReceive(std::shared_ptr<SharedReceiver> receiver);
    ~BlockingReceive();
    BlockingReceive(const BlockingReceive&) = delete;
    BlockingReceive& operator=(const BlockingReceive&) = delete;

    // Waits up to `timeout` for the turn and then for something to receive. What it would take
    // (the same from then on, valid while the receive lives), or null when the time ran out
    // first; takes nothing. May throw std::bad_alloc.
    const Peeked* wait_for(std::chrono::nanoseconds timeout);
    // Takes what wait_for returned.
    void take() noexcept;

private:
    friend class SharedReceiver;
    std::shared_ptr<SharedReceiver> receiver_;
    bool holding_ = false;  // guarded by the receiver's mutex
    SeenOutcome seen_;      // its own; handed over from the receiver's outcomes under its mutex
};

}  // namespace zelvo::signals
