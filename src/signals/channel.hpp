// The signal channel: a bounded broadcast channel of text messages between threads.
//
// Every message sent is offered to each receiver that existed when it was sent, in send order.
// The channel keeps the most recent `slots` messages in a ring; a receiver that falls further
// behind than that loses the oldest ones, is told how many (Lagged), and carries on from the
// oldest message still held. A message is freed as soon as the last receiver that needs it has
// read it (or has been dropped), or when a newer message overwrites its slot, so memory stays
// bounded by the ring whatever the receivers do.
//
// The channel is open while any Sender exists. Once the last Sender is gone, each receiver still
// gets what is held for it and then Closed on every receive, without waiting.
//
// All handles may be used from any thread. Concurrent receives on one Receiver are safe too: each
// takes a different message (their order among the callers is up to the scheduler).
//
// Besides receiving at once, a caller can look before it takes: peek() copies what the next
// receive would yield and take() then advances past it, so a message leaves the channel only once
// the caller knows it can hand it on. And instead of a thread blocked in recv(), any number of
// receivers can wait by arming a Waker, which the send or the close that gives them something to
// receive wakes on the sending thread.
//
// A moved-from handle is detached: sending on it drops the message (NoReceivers), subscribing
// through it gives a detached Receiver, and receiving on a detached Receiver reports Closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zelvo::signals {

// What the system asks for; the ring is rounded up to a power of two (128 slots).
inline constexpr std::size_t kSignalChannelCapacity = 100;

// Requests above this are clamped: the ring is allocated up front, and a larger one is a bug.
inline constexpr std::size_t kMaxChannelSlots = std::size_t{1} << 24;

struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
};

// The receiver fell behind and `missed` messages were overwritten before it read them.
struct Lagged {
    std::uint64_t missed = 0;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};

// No sender is left and nothing remains for this receiver.
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};

// Only from try_recv: the channel is open and nothing new has been sent yet.
struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};

using RecvOutcome = std::variant<Message, Lagged, Closed>;
using TryRecvOutcome = std::variant<Message, Lagged, Closed, Empty>;

// The message was stored for this many receivers (always at least one).
struct Delivered {
    std::size_t receivers = 0;
    friend bool operator==(const Delivered&, const Delivered&) = default;
};

// Nobody was subscribed: the message was dropped and nothing was stored.
struct NoReceivers {
    friend bool operator==(const NoReceivers&, const NoReceivers&) = default;
};

using SendOutcome = std::variant<Delivered, NoReceivers>;

// The receiver count of a send, 0 when it reached nobody.
inline std::size_t receivers_reached(const SendOutcome& outcome) noexcept {
    const auto* delivered = std::get_if<Delivered>(&outcome);
    return delivered != nullptr ? delivered->receivers : 0;
}

// What the next receive of a receiver would yield, seen without taking it.
struct Peeked {
    RecvOutcome outcome;
    std::uint64_t position = 0;  // the receiver's position when it was seen
};

namespace detail {
struct ChannelCore;
}

class Receiver;

// Something to wake when a receiver that had nothing to receive has something: a message, a lag
// to report, or the close. One arming gives at most one wake, which runs on the thread that sent
// the message or dropped the last sender, after the channel's lock is released; the channel keeps
// the waker alive until then. The waker is disarmed by the time wake() runs, so wake() may arm it
// again.
class Waker {
public:
    Waker() = default;
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    virtual ~Waker() = default;

    // Must not throw.
    virtual void wake() noexcept = 0;

private:
    friend class Receiver;
    friend struct detail::ChannelCore;
    enum class State { idle, armed, waking };
    // All guarded by the mutex of the channel that it is armed on. While armed, the waker is a
    // node of that channel's list of armed wakers and holds itself.
    State state_ = State::idle;
    Waker* previous_ = nullptr;
    Waker* next_ = nullptr;
    std::shared_ptr<Waker> held_;
};

// A sending end. Copying it clones the sender: the channel then stays open until every copy is
// gone. Assigning over a sender drops the one it held.
class Sender {
public:
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept;
    Sender& operator=(Sender other) noexcept;
    ~Sender();

    // Returns how many receivers will see the message, or NoReceivers if none is subscribed.
    SendOutcome send(std::string text);

    // A receiver that sees every message sent from now on.
    [[nodiscard]] Receiver subscribe() const;

private:
    friend Sender create_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelCore> core) noexcept;
    void release() noexcept;

    std::shared_ptr<detail::ChannelCore> core_;
};

// A receiving end with its own position in the channel. Dropping it stops it from counting for
// sends and frees the messages that were held only for it.
class Receiver {
public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept;
    Receiver& operator=(Receiver&& other) noexcept;
    ~Receiver();

    // Waits until there is a message, a lag to report, or the channel is closed.
    RecvOutcome recv();

    // Never waits: Empty when the channel is open and nothing new is there.
    TryRecvOutcome try_recv();

    // What the next receive would yield, taking nothing; nullopt when it would wait. Copying the
    // text may throw std::bad_alloc, and nothing changes then.
    std::optional<Peeked> peek();

    // Advances past what peek() saw: the message is read, the lag counted, the close stays.
    // Returns false, changing nothing, when another receive on this handle moved it meanwhile.
    bool take(const Peeked& peeked);

    // Waits until a receive would not wait, or until `timeout` has passed; takes nothing.
    bool wait_ready_for(std::chrono::nanoseconds timeout);
    // The same wait, which also ends once `stop` is set: whoever sets it calls notify_waiting()
    // after it, so that a wait that looked at it before it was set looks again.
    bool wait_ready_for(std::chrono::nanoseconds timeout, const std::atomic<bool>& stop);
    // Wakes every thread that waits in wait_ready_for on this channel (the others look again and
    // wait on).
    void notify_waiting() noexcept;

    // Arms `waker` for this receiver, to be woken once a receive would not wait. Returns false,
    // arming nothing, when one would not wait already. A waker is armed on one channel at a time.
    bool wake_when_ready(std::shared_ptr<Waker> waker);

    // Disarms `waker`: true when it was armed and will not be woken; false when it was not armed
    // or its wake is under way, which then comes all the same.
    bool disarm(Waker& waker) noexcept;

private:
    friend class Sender;
    Receiver(std::shared_ptr<detail::ChannelCore> core, std::uint64_t position) noexcept;
    void release() noexcept;

    std::shared_ptr<detail::ChannelCore> core_;
    // Sequence number of the next message to read; guarded by the channel's mutex, so that
    // concurrent receives on this handle stay consistent.
    std::uint64_t next_ = 0;
};

// A new open channel with room for `capacity` messages, rounded up to a power of two (a request
// of 0 is taken as 1; one above kMaxChannelSlots as kMaxChannelSlots). It starts with no
// receivers, so sends reach nobody until someone subscribes.
[[nodiscard]] Sender create_channel(std::size_t capacity);

}  // namespace zelvo::signals
