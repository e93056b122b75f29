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
#include "signals/channel.hpp"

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

    std::mutex mutex;
    // Signalled on every stored message and on close; _any for the stop_token wait.
    std::condition_variable_any changed;
    std::vector<Slot> ring;
    const std::uint64_t mask;
    std::uint64_t tail = 0;  // sequence number the next send gets
    std::size_t senders = 1;
    std::size_t receivers = 0;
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
    {
        const std::lock_guard lock(core_->mutex);
        last = --core_->senders == 0;
    }
    if (last) {
        core_->changed.notify_all();  // waiting receivers must see Closed
    }
    core_.reset();
}

SendOutcome Sender::send(std::string text) {
    if (!core_) {
        return NoReceivers{};
    }
    std::size_t receivers = 0;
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
    }
    core_->changed.notify_all();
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

std::optional<RecvOutcome> Receiver::recv(std::stop_token cancel) {
    if (!core_) {
        return Closed{};
    }
    std::unique_lock lock(core_->mutex);
    core_->changed.wait(lock, cancel, [this] { return has_outcome(*core_, next_); });
    // Checked after the wait as well: a cancelled receive must not take a message that happened
    // to be ready, or the caller would lose it.
    if (cancel.stop_requested()) {
        return std::nullopt;
    }
    return take_next(*core_, next_);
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

}  // namespace zelvo::signals
