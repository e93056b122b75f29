// The signal channel's shared ring, its bookkeeping, and the handle operations over it.
//
// Messages get consecutive sequence numbers; message `seq` lives in ring[seq & mask] until the
// send of seq + slots overwrites it. So the ring holds exactly the sequence numbers in
// [oldest_held, tail), and a receiver's position alone says where it stands:
//
//   next <  oldest_held   lagged: its messages were overwritten
//   next <  tail          a message is waiting for it
//   next == tail          caught up: wait, or Closed once no sender is left
//
// Each slot counts the receivers that have yet to read it. A send sets the count to the number
// of receivers at that moment (exactly those whose position is at or before it); a read or a
// dropped receiver lowers it, and the text is freed at zero. A lagging receiver skips
// overwritten slots without touching them, since their counts now belong to newer messages.
//
// Armed wakers form a doubly linked list through the wakers themselves, so that arming and
// disarming never allocate and cost the same with ten or ten thousand of them. A send or the
// close detaches the whole list under the lock, marks its wakers `waking`, and wakes them one by
// one after unlocking: each is set idle under the lock again just before its wake(), so that a
// disarm meanwhile knows the wake is coming and an arming from inside wake() finds it free.
#include "signals/channel.hpp"

#include "base/fault.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace zelvo::signals {

namespace detail {

struct Slot {
    std::optional<std::string> text;
    std::size_t unread = 0;
};

struct ChannelCore {
    explicit ChannelCore(std::size_t slot_count) : ring(slot_count), mask(slot_count - 1) {}

    Slot& slot_for(std::uint64_t seq) { return ring[seq & mask]; }

    std::uint64_t oldest_held() const { return tail > ring.size() ? tail - ring.size() : 0; }

    bool closed() const { return senders == 0; }

    // Caller holds the mutex for these three.
    void arm(std::shared_ptr<Waker> waker) {
        Waker& node = *waker;
        node.state_ = Waker::State::armed;
        node.held_ = std::move(waker);
        node.previous_ = nullptr;
        node.next_ = armed;
        if (armed != nullptr) armed->previous_ = &node;
        armed = &node;
    }

    void unlink(Waker& node) noexcept {
        (node.previous_ != nullptr ? node.previous_->next_ : armed) = node.next_;
        if (node.next_ != nullptr) node.next_->previous_ = node.previous_;
        node.previous_ = node.next_ = nullptr;
        node.state_ = Waker::State::idle;
    }

    // The whole list, each waker marked as waking; wake_all() must follow once the lock is free.
    Waker* detach_armed() noexcept {
        for (Waker* node = armed; node != nullptr; node = node->next_) node->state_ = Waker::State::waking;
        return std::exchange(armed, nullptr);
    }

    // Called without the mutex, on a list from detach_armed().
    void wake_all(Waker* node) noexcept {
        while (node != nullptr) {
            std::shared_ptr<Waker> held;
            {
                const std::lock_guard lock(mutex);
                held = std::move(node->held_);
                Waker* const next = node->next_;
                node->previous_ = node->next_ = nullptr;
                node->state_ = Waker::State::idle;
                node = next;
            }
            held->wake();
        }
    }

    std::mutex mutex;
    // Signalled on every stored message and on close.
    std::condition_variable changed;
    std::vector<Slot> ring;
    const std::uint64_t mask;
    std::uint64_t tail = 0;  // sequence number the next send gets
    std::size_t senders = 1;
    std::size_t receivers = 0;
    Waker* armed = nullptr;  // first of the armed wakers
};

}  // namespace detail

namespace {

using detail::ChannelCore;
using detail::Slot;

std::size_t ring_size_for(std::size_t capacity) { return std::bit_ceil(std::clamp<std::size_t>(capacity, 1, kMaxChannelSlots)); }

void mark_read(Slot& slot) {
    if (--slot.unread == 0) {
        slot.text.reset();
    }
}

// Whether a receive at `next` has an outcome without waiting. Caller holds the mutex.
bool has_outcome(const ChannelCore& core, std::uint64_t next) { return next != core.tail || core.closed(); }

// The outcome for a receiver at `next`, advancing it; nullopt when it must wait. Caller holds the
// mutex. The text is copied before any bookkeeping changes, so a bad_alloc leaves all as it was.
std::optional<RecvOutcome> take_next(ChannelCore& core, std::uint64_t& next) {
    if (const std::uint64_t oldest = core.oldest_held(); next < oldest) {
        const Lagged lag{oldest - next};
        next = oldest;
        return lag;
    }
    if (next == core.tail) {
        return core.closed() ? std::optional<RecvOutcome>(Closed{}) : std::nullopt;
    }
    Slot& slot = core.slot_for(next);
    Message message{slot.unread == 1 ? std::move(*slot.text) : *slot.text};
    mark_read(slot);
    ++next;
    return message;
}

// What take_next would yield, copied, without moving. Caller holds the mutex.
std::optional<Peeked> peek_next(ChannelCore& core, std::uint64_t next) {
    if (const std::uint64_t oldest = core.oldest_held(); next < oldest) return Peeked{Lagged{oldest - next}, next};
    if (next == core.tail) return core.closed() ? std::optional<Peeked>(Peeked{Closed{}, next}) : std::nullopt;
    return Peeked{Message{*core.slot_for(next).text}, next};
}

TryRecvOutcome widen(RecvOutcome&& outcome) {
    return std::visit([](auto&& value) -> TryRecvOutcome { return std::move(value); }, std::move(outcome));
}

}  // namespace

// ---- Sender ----

Sender create_channel(std::size_t capacity) { return Sender(std::make_shared<ChannelCore>(ring_size_for(capacity))); }

Sender::Sender(std::shared_ptr<detail::ChannelCore> core) noexcept : core_(std::move(core)) {}

Sender::Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
        const std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
}

Sender::Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}

Sender& Sender::operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;  // `other` now drops what this sender held
}

Sender::~Sender() { release(); }

void Sender::release() noexcept {
    if (!core_) {
        return;
    }
    bool last = false;
    Waker* woken = nullptr;
    {
        const std::lock_guard lock(core_->mutex);
        last = --core_->senders == 0;
        if (last) woken = core_->detach_armed();
    }
    if (last) {
        core_->changed.notify_all();  // waiting receivers must see Closed
        core_->wake_all(woken);
    }
    core_.reset();
}

SendOutcome Sender::send(std::string text) {
    if (!core_) {
        return NoReceivers{};
    }
    std::size_t receivers = 0;
    Waker* woken = nullptr;
    {
        const std::lock_guard lock(core_->mutex);
        receivers = core_->receivers;
        if (receivers == 0) {
            return NoReceivers{};
        }
        Slot& slot = core_->slot_for(core_->tail);
        slot.text = std::move(text);
        slot.unread = receivers;
        ++core_->tail;
        woken = core_->detach_armed();
    }
    core_->changed.notify_all();
    core_->wake_all(woken);
    return Delivered{receivers};
}

Receiver Sender::subscribe() const {
    if (!core_) {
        return Receiver(nullptr, 0);
    }
    const std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    return Receiver(core_, core_->tail);
}

// ---- Receiver ----

Receiver::Receiver(std::shared_ptr<detail::ChannelCore> core, std::uint64_t position) noexcept
    : core_(std::move(core)), next_(position) {}

Receiver::Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)), next_(other.next_) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        next_ = other.next_;
    }
    return *this;
}

Receiver::~Receiver() { release(); }

void Receiver::release() noexcept {
    if (!core_) {
        return;
    }
    {
        const std::lock_guard lock(core_->mutex);
        for (std::uint64_t seq = std::max(next_, core_->oldest_held()); seq < core_->tail; ++seq) {
            mark_read(core_->slot_for(seq));
        }
        --core_->receivers;
    }
    core_.reset();
}

RecvOutcome Receiver::recv() {
    if (!core_) {
        return Closed{};
    }
    std::unique_lock lock(core_->mutex);
    core_->changed.wait(lock, [this] { return has_outcome(*core_, next_); });
    return *take_next(*core_, next_);
}

TryRecvOutcome Receiver::try_recv() {
    if (!core_) {
        return Closed{};
    }
    const std::lock_guard lock(core_->mutex);
    std::optional<RecvOutcome> outcome = take_next(*core_, next_);
    if (!outcome) {
        return Empty{};
    }
    return widen(std::move(*outcome));
}

std::optional<Peeked> Receiver::peek() {
    if (!core_) {
        return Peeked{Closed{}, next_};
    }
    const std::lock_guard lock(core_->mutex);
    return peek_next(*core_, next_);
}

bool Receiver::take(const Peeked& peeked) {
    if (!core_) {
        return true;
    }
    const std::lock_guard lock(core_->mutex);
    if (next_ != peeked.position) {
        return false;
    }
    if (const auto* lag = std::get_if<Lagged>(&peeked.outcome)) {
        next_ += lag->missed;
    } else if (std::holds_alternative<Message>(peeked.outcome)) {
        // Overwritten since it was seen: the slot's count now belongs to a newer message.
        if (next_ >= core_->oldest_held()) {
            mark_read(core_->slot_for(next_));
        }
        ++next_;
    }
    return true;
}

bool Receiver::wait_ready_for(std::chrono::nanoseconds timeout) {
    static const std::atomic<bool> never{false};
    return wait_ready_for(timeout, never);
}

bool Receiver::wait_ready_for(std::chrono::nanoseconds timeout, const std::atomic<bool>& stop) {
    if (!core_) {
        return true;
    }
    std::unique_lock lock(core_->mutex);
    return core_->changed.wait_for(lock, timeout, [&] { return stop.load() || has_outcome(*core_, next_); });
}

void Receiver::notify_waiting() noexcept {
    if (!core_) {
        return;
    }
    // Taken and released first: a waiter between its look at `stop` and its wait holds the lock,
    // so the notification cannot fall between the two.
    { const std::lock_guard lock(core_->mutex); }
    core_->changed.notify_all();
}

bool Receiver::wake_when_ready(std::shared_ptr<Waker> waker) {
    if (!core_) {
        return false;
    }
    const std::lock_guard lock(core_->mutex);
    if (waker->state_ != Waker::State::idle) {
        throw Fault("a signal waker was armed twice");
    }
    if (has_outcome(*core_, next_)) {
        return false;
    }
    core_->arm(std::move(waker));
    return true;
}

bool Receiver::disarm(Waker& waker) noexcept {
    if (!core_) {
        return false;
    }
    std::shared_ptr<Waker> held;  // released after the lock: it may be the last owner
    {
        const std::lock_guard lock(core_->mutex);
        if (waker.state_ != Waker::State::armed) {
            return false;
        }
        core_->unlink(waker);
        held = std::move(waker.held_);
    }
    return true;
}

}  // namespace zelvo::signals
