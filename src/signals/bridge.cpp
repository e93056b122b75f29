// Shared receivers: the turn, blocking receives, awaitable receives and the queue that hands them
// on (see bridge.hpp for the rules).
//
// A free turn is taken without joining the line at all; the line holds only receives that found
// it taken. The awaitable holder is kept in holder_ from the moment it gets the turn until it
// ends or keeps its outcome, and is what the channel's wake looks at: the receiver, not the
// receive, is the Waker, and it is armed at most once at a time, since a holder stops waiting
// only by its wake, or by a disarm that succeeded (a withdraw, an outcome given back).
#include "signals/bridge.hpp"

#include "base/fault.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace zelvo::signals {

namespace {

// Pushes ready receives onto their queues; the caller holds no lock.
void hand_on(std::shared_ptr<AwaitableReceive> ready) noexcept {
    if (ready) {
        ReadyQueue& queue = ready->ready_queue();
        queue.push(std::move(ready));
    }
}

void hand_on(ReadyBatch& ready) noexcept {
    while (std::shared_ptr<AwaitableReceive> receive = ready.pop()) hand_on(std::move(receive));
}

}  // namespace

// ---- AwaitableReceive ----

const Peeked* AwaitableReceive::peek() {
    SharedReceiver& owner = *owner_;
    const std::lock_guard lock(owner.mutex_);
    for (;;) {
        if (const Peeked* seen = owner.look(seen_)) return seen;
        if (!owner.start_waiting(*this)) return nullptr;
        // Something came between the look and the arming: look again.
    }
}

ReadyBatch AwaitableReceive::finish(bool take) noexcept {
    SharedReceiver& owner = *owner_;
    std::shared_ptr<AwaitableReceive> self;  // released after the lock
    ReadyBatch ready;
    const std::lock_guard lock(owner.mutex_);
    if (phase_ != Phase::ready && phase_ != Phase::kept) return ready;
    if (take) {
        owner.take(seen_);
    } else {
        owner.leave(seen_, ready);
    }
    if (phase_ == Phase::ready) {  // a kept one gave the turn up when it kept its outcome
        self = std::move(owner.holder_);
        owner.pass_turn(ready);
    }
    phase_ = Phase::ended;
    return ready;
}

ReadyBatch AwaitableReceive::will_be_settled() noexcept {
    SharedReceiver& owner = *owner_;
    std::shared_ptr<AwaitableReceive> released;  // dropped after the lock
    ReadyBatch ready;
    const std::lock_guard lock(owner.mutex_);
    sure_ = true;
    if (owner.holder_.get() == this) owner.give_way(released, ready);
    return ready;
}

AwaitableReceive::Withdrawal AwaitableReceive::withdraw() noexcept {
    if (!owner_) return Withdrawal::withdrawn;  // never queued
    SharedReceiver& owner = *owner_;
    std::shared_ptr<AwaitableReceive> self;  // released after the lock
    ReadyBatch ready;                        // handed on after the lock
    Withdrawal withdrawal = Withdrawal::withdrawn;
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
            if (!owner.receiver_.disarm(owner)) {
                unwanted_ = true;  // its wake is under way, and ends it
                return Withdrawal::ending;
            }
            self = std::move(owner.holder_);
            owner.pass_turn(ready);
            break;
        case Phase::ready:
            // It stays on its way to its settler, who finds it ended.
            withdrawal = Withdrawal::ending;
            owner.leave(seen_, ready);
            self = std::move(owner.holder_);
            owner.pass_turn(ready);
            break;
        case Phase::kept:
            withdrawal = Withdrawal::ending;
            owner.leave(seen_, ready);
            break;
        case Phase::ended:
            return Withdrawal::ending;
        }
        phase_ = Phase::ended;
    }
    hand_on(ready);
    return withdrawal;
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

ReadyBatch SharedReceiver::receive_async(const std::shared_ptr<AwaitableReceive>& receive) {
    receive->owner_ = shared_from_this();
    std::shared_ptr<AwaitableReceive> released;  // dropped after the lock
    ReadyBatch ready;
    const std::lock_guard lock(mutex_);
    if (turn_taken_) {
        line_.emplace_back(receive);
        give_way(released, ready);
        return ready;
    }
    turn_taken_ = true;
    holder_ = receive;
    if (start_waiting(*receive)) ready.push(receive);
    return ready;
}

void SharedReceiver::wake() noexcept {
    std::shared_ptr<AwaitableReceive> woken, released;
    ReadyBatch ready;
    {
        const std::lock_guard lock(mutex_);
        if (holder_ && holder_->phase_ == AwaitableReceive::Phase::waiting) {
            woken = holder_;
            if (woken->unwanted_) {
                woken->phase_ = AwaitableReceive::Phase::ended;
                holder_.reset();
                pass_turn(ready);
            } else {
                woken->phase_ = AwaitableReceive::Phase::ready;
                give_way(released, ready);  // sure to be settled when it waited again after a look
            }
        }
    }
    hand_on(std::move(woken));
    hand_on(ready);
}

void SharedReceiver::pass_turn(ReadyBatch& ready) noexcept {
    if (line_.empty()) {
        turn_taken_ = false;
        return;
    }
    InLine& next = line_.front();
    if (BlockingReceive** blocking = std::get_if<BlockingReceive*>(&next)) {
        (*blocking)->holding_ = true;
        line_.pop_front();
        turn_given_.notify_all();
        return;
    }
    holder_ = std::move(std::get<std::shared_ptr<AwaitableReceive>>(next));
    line_.pop_front();
    if (start_waiting(*holder_)) ready.push(holder_);
}

bool SharedReceiver::start_waiting(AwaitableReceive& receive) noexcept {
    const bool armed = given_back_.empty() && receiver_.wake_when_ready(shared_from_this());
    receive.phase_ = armed ? AwaitableReceive::Phase::waiting : AwaitableReceive::Phase::ready;
    return !armed;
}

const Peeked* SharedReceiver::look(SeenOutcome& seen) {
    if (seen.node.empty()) {
        if (!given_back_.empty()) {
            seen.node.splice(seen.node.end(), given_back_, given_back_.begin());
            seen.out_of_channel = true;
            has_given_back_.store(!given_back_.empty());
        } else if (std::optional<Peeked> next = receiver_.peek()) {
            seen.node.push_back(std::move(*next));
            seen.out_of_channel = false;
        } else {
            return nullptr;
        }
    }
    return &seen.node.front();
}

void SharedReceiver::take(SeenOutcome& seen) noexcept {
    if (seen.node.empty()) return;
    if (!seen.out_of_channel) receiver_.take(seen.node.front());
    seen.node.clear();
}

void SharedReceiver::leave(SeenOutcome& seen, ReadyBatch& ready) noexcept {
    if (seen.node.empty()) return;
    if (seen.out_of_channel) {
        give_back(seen, ready);
    } else {
        seen.node.clear();
    }
}

void SharedReceiver::give_back(SeenOutcome& seen, ReadyBatch& ready) noexcept {
    const Peeked& outcome = seen.node.front();
    if (std::holds_alternative<Closed>(outcome.outcome)) {
        seen.node.clear();
        return;
    }
    const auto later = std::find_if(given_back_.begin(), given_back_.end(),
                                    [&outcome](const Peeked& other) { return other.position > outcome.position; });
    given_back_.splice(later, seen.node);
    has_given_back_.store(true);
    if (holder_ && holder_->phase_ == AwaitableReceive::Phase::waiting) {
        // Unless its wake is under way already, which then finds the outcome given back.
        if (receiver_.disarm(*this)) {
            holder_->phase_ = AwaitableReceive::Phase::ready;
            ready.push(holder_);
            std::shared_ptr<AwaitableReceive> released;  // never the last reference: `ready` holds it
            give_way(released, ready);                   // as a wake does
        }
    } else if (turn_taken_ && !holder_) {
        receiver_.notify_waiting();  // a blocking holder may be waiting on the channel
    }
}

bool SharedReceiver::keep_outcome(AwaitableReceive& holder) noexcept {
    try {
        if (!look(holder.seen_)) return false;
    } catch (const std::bad_alloc&) {
        return false;  // it holds the turn until its settler finishes it, as it would alone
    }
    SeenOutcome& seen = holder.seen_;
    if (!seen.out_of_channel) receiver_.take(seen.node.front());
    seen.out_of_channel = true;
    holder.phase_ = AwaitableReceive::Phase::kept;
    return true;
}

void SharedReceiver::give_way(std::shared_ptr<AwaitableReceive>& released, ReadyBatch& ready) noexcept {
    if (!holder_ || holder_->phase_ != AwaitableReceive::Phase::ready || !holder_->sure_ || line_.empty()) return;
    if (!keep_outcome(*holder_)) return;
    released = std::move(holder_);
    pass_turn(ready);
}

// ---- BlockingReceive ----

BlockingReceive::BlockingReceive(std::shared_ptr<SharedReceiver> receiver) : receiver_(std::move(receiver)) {
    std::shared_ptr<AwaitableReceive> released;  // dropped after the lock
    ReadyBatch ready;                            // handed on after the lock
    {
        const std::lock_guard lock(receiver_->mutex_);
        if (!receiver_->turn_taken_) {
            receiver_->turn_taken_ = true;
            holding_ = true;
        } else {
            receiver_->line_.emplace_back(this);
            receiver_->give_way(released, ready);
        }
    }
    hand_on(ready);
}

BlockingReceive::~BlockingReceive() {
    ReadyBatch ready;
    {
        const std::lock_guard lock(receiver_->mutex_);
        receiver_->leave(seen_, ready);
        if (holding_) {
            receiver_->pass_turn(ready);
        } else {
            auto& line = receiver_->line_;
            line.erase(std::find(line.begin(), line.end(), SharedReceiver::InLine(this)));
        }
    }
    hand_on(ready);
}

// A wait whose time is up returns without waiting at all: the first, zero-length step of a
// receive must not cost a system call. The holder waits on the channel alone, which an outcome
// given back meanwhile interrupts.
const Peeked* BlockingReceive::wait_for(std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    SharedReceiver& receiver = *receiver_;
    const bool may_wait = timeout > std::chrono::nanoseconds::zero();
    const Clock::time_point deadline = may_wait ? Clock::now() + timeout : Clock::time_point();
    {
        std::unique_lock lock(receiver.mutex_);
        const auto holding = [this] { return holding_; };
        if (!holding() && !(may_wait && receiver.turn_given_.wait_until(lock, deadline, holding))) return nullptr;
        if (const Peeked* seen = receiver.look(seen_)) return seen;
    }
    if (!may_wait) return nullptr;
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero() || !receiver.receiver_.wait_ready_for(left, receiver.has_given_back_)) return nullptr;
    const std::lock_guard lock(receiver.mutex_);
    return receiver.look(seen_);
}

// No lock of the receiver's: what it saw is its own, and the channel guards itself.
void BlockingReceive::take() noexcept { receiver_->take(seen_); }

}  // namespace zelvo::signals
