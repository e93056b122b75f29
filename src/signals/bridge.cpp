// Shared receivers: the turn, blocking receives, awaitable receives and the queue that hands them
// on (see bridge.hpp for the rules).
//
// A free turn is taken without joining the line at all; the line holds only receives that found
// it taken. The awaitable holder is kept in holder_ from the moment it gets the turn until it
// ends, and is what the channel's wake looks at: the receiver, not the receive, is the Waker, and
// it is armed at most once at a time, since a holder that waits can end only by its wake or by a
// withdraw whose disarm succeeded.
#include "signals/bridge.hpp"

#include "base/fault.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace zelvo::signals {

namespace {

// Pushes a receive that got the turn ready at once; the caller holds no lock.
void hand_on(std::shared_ptr<AwaitableReceive> ready) noexcept {
    if (ready) {
        ReadyQueue& queue = ready->ready_queue();
        queue.push(std::move(ready));
    }
}

}  // namespace

// ---- AwaitableReceive ----

std::optional<Peeked> AwaitableReceive::peek() {
    SharedReceiver& owner = *owner_;
    for (;;) {
        if (std::optional<Peeked> peeked = owner.receiver_.peek()) return peeked;
        const std::lock_guard lock(owner.mutex_);
        if (!owner.start_waiting(*this)) return std::nullopt;
        // Something came between the look and the arming: look again.
    }
}

std::shared_ptr<AwaitableReceive> AwaitableReceive::finish(const Peeked* taken) noexcept {
    SharedReceiver& owner = *owner_;
    std::shared_ptr<AwaitableReceive> self;  // released after the lock
    const std::lock_guard lock(owner.mutex_);
    if (taken != nullptr) owner.receiver_.take(*taken);
    phase_ = Phase::ended;
    self = std::move(owner.holder_);
    return owner.pass_turn();
}

bool AwaitableReceive::withdraw() noexcept {
    if (!owner_) return false;
    SharedReceiver& owner = *owner_;
    std::shared_ptr<AwaitableReceive> self, ready;  // handled after the lock
    {
        const std::lock_guard lock(owner.mutex_);
        switch (phase_) {
        case Phase::queued:
            // A queued receive is in the line, and this is its only entry there.
            owner.line_.erase(std::find_if(owner.line_.begin(), owner.line_.end(), [this](const SharedReceiver::InLine& entry) {
                const auto* awaitable = std::get_if<std::shared_ptr<AwaitableReceive>>(&entry);
                return awaitable != nullptr && awaitable->get() == this;
            }));
            break;
        case Phase::waiting:
            if (!owner.receiver_.disarm(owner)) return false;  // its wake is under way
            self = std::move(owner.holder_);
            ready = owner.pass_turn();
            break;
        case Phase::ready:
        case Phase::ended:
            return false;
        }
        phase_ = Phase::ended;
    }
    hand_on(std::move(ready));
    return true;
}

// ---- ReadyBatch ----

ReadyBatch::ReadyBatch(ReadyBatch&& other) noexcept
    : first_(std::move(other.first_)), last_(std::exchange(other.last_, nullptr)) {}

ReadyBatch& ReadyBatch::operator=(ReadyBatch&& other) noexcept {
    if (this != &other) {
        while (pop()) {}
        first_ = std::move(other.first_);
        last_ = std::exchange(other.last_, nullptr);
    }
    return *this;
}

ReadyBatch::~ReadyBatch() {
    while (pop()) {}
}

void ReadyBatch::push(std::shared_ptr<AwaitableReceive> receive) noexcept {
    AwaitableReceive* const raw = receive.get();
    if (last_ != nullptr) {
        last_->next_ready_ = std::move(receive);
    } else {
        first_ = std::move(receive);
    }
    last_ = raw;
}

std::shared_ptr<AwaitableReceive> ReadyBatch::pop() noexcept {
    if (!first_) return nullptr;
    std::shared_ptr<AwaitableReceive> receive = std::move(first_);
    first_ = std::move(receive->next_ready_);
    if (!first_) last_ = nullptr;
    return receive;
}

// ---- ReadyQueue ----

ReadyQueue::ReadyQueue(BatchRunner run_batch) : run_batch_(std::move(run_batch)) {}

ReadyQueue::~ReadyQueue() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    pushed_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void ReadyQueue::start() {
    const std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        throw Fault(std::string("the async runtime cannot be created: ") + error.what());
    }
}

void ReadyQueue::push(std::shared_ptr<AwaitableReceive> receive) noexcept {
    bool was_empty = false;
    {
        const std::lock_guard lock(mutex_);
        was_empty = pending_.empty();
        pending_.push(std::move(receive));
    }
    if (was_empty) pushed_.notify_one();  // the thread waits only for an empty queue
}

void ReadyQueue::run() {
    for (;;) {
        ReadyBatch batch;
        {
            std::unique_lock lock(mutex_);
            pushed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;
            batch = std::move(pending_);
        }
        run_batch_(batch);
    }
}

// ---- SharedReceiver ----

std::shared_ptr<SharedReceiver> SharedReceiver::make(Receiver receiver) {
    return std::make_shared<SharedReceiver>(Token{}, std::move(receiver));
}

SharedReceiver::SharedReceiver(Token, Receiver receiver) noexcept : receiver_(std::move(receiver)) {}

bool SharedReceiver::receive_async(const std::shared_ptr<AwaitableReceive>& receive) {
    receive->owner_ = shared_from_this();
    const std::lock_guard lock(mutex_);
    if (turn_taken_) {
        line_.emplace_back(receive);
        return false;
    }
    turn_taken_ = true;
    holder_ = receive;
    return start_waiting(*receive);
}

void SharedReceiver::wake() noexcept {
    std::shared_ptr<AwaitableReceive> woken;
    {
        const std::lock_guard lock(mutex_);
        if (holder_ && holder_->phase_ == AwaitableReceive::Phase::waiting) {
            holder_->phase_ = AwaitableReceive::Phase::ready;
            woken = holder_;
        }
    }
    hand_on(std::move(woken));
}

std::shared_ptr<AwaitableReceive> SharedReceiver::pass_turn() noexcept {
    if (line_.empty()) {
        turn_taken_ = false;
        return nullptr;
    }
    InLine& next = line_.front();
    if (BlockingReceive** blocking = std::get_if<BlockingReceive*>(&next)) {
        (*blocking)->holding_ = true;
        line_.pop_front();
        turn_given_.notify_all();
        return nullptr;
    }
    holder_ = std::move(std::get<std::shared_ptr<AwaitableReceive>>(next));
    line_.pop_front();
    return start_waiting(*holder_) ? holder_ : nullptr;
}

bool SharedReceiver::start_waiting(AwaitableReceive& receive) noexcept {
    const bool armed = receiver_.wake_when_ready(shared_from_this());
    receive.phase_ = armed ? AwaitableReceive::Phase::waiting : AwaitableReceive::Phase::ready;
    return !armed;
}

// ---- BlockingReceive ----

BlockingReceive::BlockingReceive(std::shared_ptr<SharedReceiver> receiver) : receiver_(std::move(receiver)) {
    const std::lock_guard lock(receiver_->mutex_);
    if (!receiver_->turn_taken_) {
        receiver_->turn_taken_ = true;
        holding_ = true;
    } else {
        receiver_->line_.emplace_back(this);
    }
}

BlockingReceive::~BlockingReceive() {
    std::shared_ptr<AwaitableReceive> ready;
    {
        const std::lock_guard lock(receiver_->mutex_);
        if (holding_) {
            ready = receiver_->pass_turn();
        } else {
            auto& line = receiver_->line_;
            line.erase(std::find(line.begin(), line.end(), SharedReceiver::InLine(this)));
        }
    }
    hand_on(std::move(ready));
}

// A wait whose time is up returns without waiting at all: the first, zero-length step of a
// receive must not cost a system call.
std::optional<Peeked> BlockingReceive::wait_for(std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const bool may_wait = timeout > std::chrono::nanoseconds::zero();
    const Clock::time_point deadline = may_wait ? Clock::now() + timeout : Clock::time_point();
    {
        std::unique_lock lock(receiver_->mutex_);
        const auto holding = [this] { return holding_; };
        if (!holding() && !(may_wait && receiver_->turn_given_.wait_until(lock, deadline, holding))) return std::nullopt;
    }
    Receiver& channel = receiver_->receiver_;
    if (std::optional<Peeked> peeked = channel.peek()) return peeked;
    if (!may_wait) return std::nullopt;
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero() || !channel.wait_ready_for(left)) return std::nullopt;
    return channel.peek();
}

void BlockingReceive::take(const Peeked& peeked) { receiver_->receiver_.take(peeked); }

}  // namespace zelvo::signals
