// Shared receivers: the turn, the bridge threads that wait for awaitable receives, and the
// handover thread.
//
// A request's phase says where it stands, and changes only under its receiver's mutex:
//
//     queued --(turn passed to it)--> holding --(its wait ended)--> ended
//        \___________(cancelled)____________________________________/
//
// A blocking request queues only when the turn is taken, and waits for `holding` on its own
// thread; a free turn is taken without a request at all. An awaitable request that gets the turn
// is pushed onto the bridge threads' job list, and its receiver stays alive through that list and
// the job until the wait has ended.
#include "signals/bridge.hpp"

#include "module/fault.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

namespace zelvo::signals {

namespace detail {

struct ReceiveRequest {
    enum class Phase { queued, holding, ended };

    explicit ReceiveRequest(ReceiveCompletion completion)
        : awaitable(bool(completion)),
          stop(awaitable ? std::stop_source() : std::stop_source(std::nostopstate)),
          complete(std::move(completion)) {}

    const bool awaitable;
    Phase phase = Phase::queued;  // guarded by the receiver's mutex
    std::stop_source stop;        // awaitable only: stops its wait on the channel
    ReceiveCompletion complete;   // awaitable only

    // While on the bridge threads' job list (guarded by their mutex): the receiver to run the job
    // on, and the next job.
    std::shared_ptr<SharedReceiver> job_owner;
    std::shared_ptr<ReceiveRequest> next_job;
};

// The threads that wait for awaitable receives. Each receiver with awaitable receives outstanding
// holds one reservation, and a thread is started whenever a reservation finds every thread taken:
// so the threads never run short of the jobs that can wait at one time, and submit() never
// starts one.
class BridgeThreads {
public:
    void reserve() {
        const std::lock_guard lock(mutex_);
        if (reserved_ == threads_) start_thread();
        ++reserved_;
    }

    void unreserve() noexcept {
        const std::lock_guard lock(mutex_);
        --reserved_;
    }

    // The list runs through the requests themselves, so that a push cannot fail.
    void submit(std::shared_ptr<ReceiveRequest> request) noexcept {
        {
            const std::lock_guard lock(mutex_);
            ReceiveRequest* raw = request.get();
            if (last_) {
                last_->next_job = std::move(request);
            } else {
                first_ = std::move(request);
            }
            last_ = raw;
        }
        job_arrived_.notify_one();
    }

    std::size_t thread_count() {
        const std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    void start_thread() {
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error& error) {
            throw Fault(std::string("the async runtime cannot be created: ") + error.what());
        }
        ++threads_;
    }

    std::shared_ptr<ReceiveRequest> next_job() {
        std::unique_lock lock(mutex_);
        job_arrived_.wait(lock, [this] { return first_ != nullptr; });
        std::shared_ptr<ReceiveRequest> job = std::move(first_);
        first_ = std::move(job->next_job);
        if (!first_) last_ = nullptr;
        return job;
    }

    [[noreturn]] void work() noexcept {
        for (;;) {
            std::shared_ptr<ReceiveRequest> job = next_job();
            std::shared_ptr<SharedReceiver> owner = std::move(job->job_owner);
            owner->run_awaitable(job);
        }
    }

    std::mutex mutex_;
    std::condition_variable job_arrived_;
    std::shared_ptr<ReceiveRequest> first_;
    ReceiveRequest* last_ = nullptr;
    std::size_t threads_ = 0;
    std::size_t reserved_ = 0;
};

}  // namespace detail

namespace {

// Never destroyed: its threads run until the process ends.
detail::BridgeThreads& bridge_threads() {
    static detail::BridgeThreads* const threads = new detail::BridgeThreads();
    return *threads;
}

std::optional<RecvOutcome> narrow(TryRecvOutcome&& outcome) {
    return std::visit(
        [](auto&& value) -> std::optional<RecvOutcome> {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Empty>) {
                return std::nullopt;
            } else {
                // Built in place: a temporary variant moved into the optional makes g++ 12 at -O1
                // warn that the alternatives not held might be read uninitialised.
                return std::optional<RecvOutcome>(std::in_place, std::in_place_type<std::decay_t<decltype(value)>>,
                                                  std::move(value));
            }
        },
        std::move(outcome));
}

}  // namespace

std::size_t bridge_thread_count() { return bridge_threads().thread_count(); }

// ---- PendingReceive ----

PendingReceive::PendingReceive(std::shared_ptr<SharedReceiver> owner, std::shared_ptr<detail::ReceiveRequest> request) noexcept
    : owner_(std::move(owner)), request_(std::move(request)) {}

void PendingReceive::cancel() { owner_->cancel(request_); }

// ---- SharedReceiver ----

// Releases a taken turn however the holder's receive ends.
struct SharedReceiver::TurnRelease {
    SharedReceiver& owner;
    ~TurnRelease() {
        const std::lock_guard lock(owner.mutex_);
        owner.pass_turn();
    }
};

std::shared_ptr<SharedReceiver> SharedReceiver::make(Receiver receiver) {
    return std::make_shared<SharedReceiver>(Token{}, std::move(receiver));
}

SharedReceiver::SharedReceiver(Token, Receiver receiver) noexcept : receiver_(std::move(receiver)) {}

std::optional<RecvOutcome> SharedReceiver::try_receive() {
    {
        const std::lock_guard lock(mutex_);
        if (turn_taken_) return std::nullopt;  // a queue exists only behind a taken turn
        turn_taken_ = true;
    }
    const TurnRelease release{*this};
    return narrow(receiver_.try_recv());
}

RecvOutcome SharedReceiver::receive() {
    {
        std::unique_lock lock(mutex_);
        if (!turn_taken_) {
            turn_taken_ = true;
        } else {
            auto request = std::make_shared<Request>(ReceiveCompletion());
            queue_.push_back(request);
            turn_given_.wait(lock, [&] { return request->phase == Request::Phase::holding; });
        }
    }
    const TurnRelease release{*this};
    return receiver_.recv();
}

std::shared_ptr<PendingReceive> SharedReceiver::receive_async(ReceiveCompletion complete) {
    auto request = std::make_shared<Request>(std::move(complete));
    auto pending = std::make_shared<PendingReceive>(shared_from_this(), request);
    const std::lock_guard lock(mutex_);
    const bool first_awaitable = awaitables_ == 0;
    if (first_awaitable) bridge_threads().reserve();
    if (turn_taken_) {
        try {
            queue_.push_back(request);
        } catch (...) {
            if (first_awaitable) bridge_threads().unreserve();
            throw;
        }
    } else {
        turn_taken_ = true;
        request->phase = Request::Phase::holding;
        submit(request);
    }
    ++awaitables_;
    return pending;
}

void SharedReceiver::run_awaitable(const std::shared_ptr<Request>& request) noexcept {
    std::optional<RecvOutcome> outcome;
    try {
        outcome = receiver_.recv(request->stop.get_token());
    } catch (...) {
        // Only copying the text can fail, and it happens before the position moves: nothing taken.
    }
    // Completed before the turn moves on, so that the receives on one receiver also end in order.
    try {
        request->complete(std::move(outcome));
    } catch (...) {}
    const std::lock_guard lock(mutex_);
    request->phase = Request::Phase::ended;
    pass_turn();
    awaitable_ended();
}

void SharedReceiver::cancel(const std::shared_ptr<Request>& request) {
    std::stop_source stop(std::nostopstate);
    {
        const std::lock_guard lock(mutex_);
        switch (request->phase) {
        case Request::Phase::ended:
            return;
        case Request::Phase::holding:
            stop = request->stop;  // stopped below: stop callbacks take the channel's own locks
            break;
        case Request::Phase::queued:
            queue_.erase(std::find(queue_.begin(), queue_.end(), request));
            request->phase = Request::Phase::ended;
            awaitable_ended();
            break;
        }
    }
    if (stop.stop_possible()) {
        stop.request_stop();
        return;
    }
    try {
        request->complete(std::nullopt);
    } catch (...) {}
}

void SharedReceiver::pass_turn() noexcept {
    if (queue_.empty()) {
        turn_taken_ = false;
        return;
    }
    std::shared_ptr<Request> next = std::move(queue_.front());
    queue_.pop_front();
    next->phase = Request::Phase::holding;
    if (next->awaitable) {
        submit(std::move(next));
    } else {
        turn_given_.notify_all();
    }
}

void SharedReceiver::submit(std::shared_ptr<Request> request) noexcept {
    request->job_owner = shared_from_this();
    bridge_threads().submit(std::move(request));
}

void SharedReceiver::awaitable_ended() noexcept {
    if (--awaitables_ == 0) bridge_threads().unreserve();
}

// ---- HandoverThread ----

HandoverThread::HandoverThread(BatchRunner run_batch) : run_batch_(std::move(run_batch)) {}

HandoverThread::~HandoverThread() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_arrived_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void HandoverThread::start() {
    const std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    try {
        // Not noexcept, and run() catches nothing: a forced unwind must be able to end the thread.
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        throw Fault(std::string("the async runtime cannot be created: ") + error.what());
    }
}

void HandoverThread::hand_over(Work work) {
    {
        const std::lock_guard lock(mutex_);
        queued_.push_back(std::move(work));
    }
    work_arrived_.notify_one();
}

void HandoverThread::run() {
    std::vector<Work> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            work_arrived_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
            if (queued_.empty()) return;
            batch.swap(queued_);
        }
        run_batch_(batch);
        batch.clear();
    }
}

}  // namespace zelvo::signals
