// Tests of shared receivers (the turn, blocking and awaitable receives, cancellation), the bridge
// threads behind awaitable receives, and the handover thread.
#include "signals/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace zelvo::signals {
namespace {

using namespace std::chrono_literals;

// Long enough for a started thread to reach its wait.
constexpr auto kSettle = 50ms;
// How long a test waits for something that should happen at once, before it fails instead.
constexpr auto kPatience = 10s;

std::string describe(const std::optional<RecvOutcome>& outcome) {
    if (!outcome) return "nothing";
    if (const auto* message = std::get_if<Message>(&*outcome)) return "message " + message->text;
    if (const auto* lag = std::get_if<Lagged>(&*outcome)) return "lagged " + std::to_string(lag->missed);
    return "closed";
}

// The end of one awaitable receive, as the completion callback saw it.
class Awaited {
public:
    Awaited() : future_(state_->promise.get_future()) {}

    ReceiveCompletion callback() const {
        return [state = state_](std::optional<RecvOutcome> outcome) {
            if (state->calls.fetch_add(1) == 0) state->promise.set_value(describe(outcome));
        };
    }

    // The outcome described, or "no end" when the completion was not called in time.
    std::string wait() {
        if (future_.wait_for(kPatience) != std::future_status::ready) return "no end";
        if (!taken_) taken_ = future_.get();
        return *taken_;
    }
    bool ended_yet() const { return state_->calls.load() > 0; }
    int calls() const { return state_->calls.load(); }

private:
    struct State {
        std::promise<std::string> promise;
        std::atomic<int> calls{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::future<std::string> future_;
    std::optional<std::string> taken_;
};

// A blocking receive on its own thread, whose outcome the test collects with a time limit.
class BlockingReceive {
public:
    explicit BlockingReceive(std::shared_ptr<SharedReceiver> receiver)
        : outcome_(std::async(std::launch::async, [receiver] { return describe(receiver->receive()); })) {}

    std::string wait() {
        if (outcome_.wait_for(kPatience) != std::future_status::ready) return "no end";
        return outcome_.get();
    }

private:
    std::future<std::string> outcome_;
};

struct Fixture {
    Sender tx = create_channel(kSignalChannelCapacity);
    std::shared_ptr<SharedReceiver> rx = SharedReceiver::make(tx.subscribe());
};

// Waits until a send reaches no receiver, i.e. every receiver of the channel is gone.
bool receivers_gone(Sender& tx) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::holds_alternative<NoReceivers>(tx.send("probe"))) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// ---- outcomes ----

TEST(SharedReceiverOutcomes, EachKindOfReceiveReportsMessageLagAndClose) {
    for (const bool awaitable : {false, true}) {
        SCOPED_TRACE(awaitable ? "awaitable" : "blocking");
        Fixture f;
        const auto receive = [&] {
            if (!awaitable) return describe(f.rx->receive());
            Awaited awaited;
            f.rx->receive_async(awaited.callback());
            return awaited.wait();
        };
        for (int i = 0; i < 130; ++i) f.tx.send("m" + std::to_string(i));
        EXPECT_EQ(receive(), "lagged 2");
        EXPECT_EQ(receive(), "message m2");
        f.tx = create_channel(1);  // drops the only sender: the rest is held, then closed
        for (int i = 3; i < 130; ++i) ASSERT_EQ(receive(), "message m" + std::to_string(i));
        EXPECT_EQ(receive(), "closed");
        EXPECT_EQ(receive(), "closed");
    }
}

TEST(SharedReceiverOutcomes, TryReceiveNeverWaits) {
    Fixture f;
    EXPECT_EQ(describe(f.rx->try_receive()), "nothing");
    f.tx.send("a");
    EXPECT_EQ(describe(f.rx->try_receive()), "message a");
    EXPECT_EQ(describe(f.rx->try_receive()), "nothing");
    f.tx = create_channel(1);
    EXPECT_EQ(describe(f.rx->try_receive()), "closed");
}

TEST(SharedReceiverOutcomes, MessageSentWhileWaitingReachesTheWaiter) {
    Fixture f;
    BlockingReceive blocking(f.rx);
    std::this_thread::sleep_for(kSettle);
    f.tx.send("late");
    EXPECT_EQ(blocking.wait(), "message late");
    Awaited awaited;
    f.rx->receive_async(awaited.callback());
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(awaited.ended_yet());
    f.tx.send("later");
    EXPECT_EQ(awaited.wait(), "message later");
    EXPECT_EQ(awaited.calls(), 1);
}

// ---- the turn ----

TEST(SharedReceiverTurn, ReceivesOfEitherKindAreServedInArrivalOrder) {
    Fixture f;
    Awaited first, third;
    f.rx->receive_async(first.callback());
    BlockingReceive second(f.rx);
    std::this_thread::sleep_for(kSettle);
    f.rx->receive_async(third.callback());
    BlockingReceive fourth(f.rx);
    std::this_thread::sleep_for(kSettle);
    for (const char* text : {"1", "2", "3", "4"}) f.tx.send(text);
    EXPECT_EQ(first.wait(), "message 1");
    EXPECT_EQ(second.wait(), "message 2");
    EXPECT_EQ(third.wait(), "message 3");
    EXPECT_EQ(fourth.wait(), "message 4");
}

TEST(SharedReceiverTurn, TryReceiveLeavesAReadyMessageToTheHolderOfTheTurn) {
    Fixture f;
    Awaited waiting;
    f.rx->receive_async(waiting.callback());
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(describe(f.rx->try_receive()), "nothing");
    f.tx.send("a");
    EXPECT_EQ(waiting.wait(), "message a");
}

TEST(SharedReceiverTurn, ManyAwaitablesOnOneReceiverShareOneBridgeThread) {
    Fixture f;
    const std::size_t threads_before = bridge_thread_count();
    std::vector<Awaited> awaited(50);
    for (Awaited& a : awaited) f.rx->receive_async(a.callback());
    for (int i = 0; i < 50; ++i) f.tx.send(std::to_string(i));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(awaited[i].wait(), "message " + std::to_string(i));
    EXPECT_LE(bridge_thread_count(), threads_before + 1);
}

TEST(SharedReceiverTurn, ConcurrentReceivesTakeEveryMessageExactlyOnce) {
    constexpr int kMessages = 2000;
    constexpr int kCallers = 4;
    Sender tx = create_channel(4096);  // never lags: every message must be taken
    auto rx = SharedReceiver::make(tx.subscribe());
    std::vector<std::future<std::vector<std::string>>> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.push_back(std::async(std::launch::async, [rx, c] {
            std::vector<std::string> taken;
            for (;;) {
                std::optional<RecvOutcome> outcome;
                if (c % 2 == 0) {
                    outcome = rx->receive();
                } else {
                    std::promise<std::optional<RecvOutcome>> done;
                    auto ended = done.get_future();
                    auto shared = std::make_shared<std::promise<std::optional<RecvOutcome>>>(std::move(done));
                    rx->receive_async([shared](std::optional<RecvOutcome> o) { shared->set_value(std::move(o)); });
                    outcome = ended.get();
                }
                if (!outcome || !std::holds_alternative<Message>(*outcome)) return taken;
                taken.push_back(std::get<Message>(*outcome).text);
            }
        }));
    }
    for (int i = 0; i < kMessages; ++i) tx.send(std::to_string(i));
    tx = create_channel(1);
    std::multiset<std::string> seen;
    for (auto& caller : callers) {
        ASSERT_EQ(caller.wait_for(kPatience), std::future_status::ready);
        for (std::string& text : caller.get()) seen.insert(std::move(text));
    }
    ASSERT_EQ(seen.size(), std::size_t(kMessages));
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(seen.count(std::to_string(i)), 1u) << i;
}

// ---- cancellation ----

TEST(SharedReceiverCancel, QueuedReceiveLeavesTheQueueAndEndsAtOnceWithNothing) {
    Fixture f;
    Awaited holder, queued, next;
    f.rx->receive_async(holder.callback());
    auto pending = f.rx->receive_async(queued.callback());
    f.rx->receive_async(next.callback());
    pending->cancel();
    EXPECT_TRUE(queued.ended_yet());  // on the cancelling thread, before cancel returned
    EXPECT_EQ(queued.wait(), "nothing");
    f.tx.send("1");
    f.tx.send("2");
    EXPECT_EQ(holder.wait(), "message 1");
    EXPECT_EQ(next.wait(), "message 2");
    pending->cancel();
    EXPECT_EQ(queued.calls(), 1);
}

TEST(SharedReceiverCancel, WaitingReceiveTakesNothingAndTheNextGetsTheMessage) {
    Fixture f;
    Awaited cancelled;
    auto pending = f.rx->receive_async(cancelled.callback());
    std::this_thread::sleep_for(kSettle);
    pending->cancel();
    EXPECT_EQ(cancelled.wait(), "nothing");
    f.tx.send("kept");
    EXPECT_EQ(describe(f.rx->receive()), "message kept");
}

TEST(SharedReceiverCancel, CancelledBeforeItsWaitStartsItStillTakesNothing) {
    Fixture f;
    f.tx.send("ready");
    // Cancelled straight after it got the turn, most often before a bridge thread ran it: the
    // ready message must stay for the next receive either way.
    Awaited cancelled;
    f.rx->receive_async(cancelled.callback())->cancel();
    const std::string ended = cancelled.wait();
    EXPECT_TRUE(ended == "nothing" || ended == "message ready") << ended;
    if (ended == "nothing") {
        EXPECT_EQ(describe(f.rx->receive()), "message ready");
    }
}

TEST(SharedReceiverCancel, CancelAfterTheEndChangesNothing) {
    Fixture f;
    f.tx.send("a");
    Awaited done;
    auto pending = f.rx->receive_async(done.callback());
    EXPECT_EQ(done.wait(), "message a");
    pending->cancel();
    pending->cancel();
    EXPECT_EQ(done.calls(), 1);
    f.tx.send("b");
    EXPECT_EQ(describe(f.rx->receive()), "message b");
}

// ---- lifetime ----

TEST(SharedReceiverLifetime, PendingReceiveKeepsTheReceiverUntilItEnds) {
    Fixture f;
    Awaited awaited;
    auto pending = f.rx->receive_async(awaited.callback());
    f.rx.reset();
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(receivers_reached(f.tx.send("still counted")), 1u);
    EXPECT_EQ(awaited.wait(), "message still counted");
    pending.reset();
    EXPECT_TRUE(receivers_gone(f.tx));
}

TEST(SharedReceiverLifetime, CancelledReceiveReleasesTheReceiver) {
    Fixture f;
    Awaited awaited;
    auto pending = f.rx->receive_async(awaited.callback());
    f.rx.reset();
    pending->cancel();
    pending.reset();
    EXPECT_EQ(awaited.wait(), "nothing");
    EXPECT_TRUE(receivers_gone(f.tx));
}

// ---- the handover thread ----

TEST(HandoverThread, RunsWorkInOrderInBatchesAndFinishesItBeforeItEnds) {
    std::vector<int> ran;
    std::vector<std::size_t> batch_sizes;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        HandoverThread thread([&](std::vector<HandoverThread::Work>& batch) {
            batch_sizes.push_back(batch.size());
            for (auto& work : batch) work();
        });
        thread.start();
        thread.start();  // already running: no second thread
        // The first item holds the thread, so the next three are handed over as one batch.
        thread.hand_over([&, released] {
            released.wait();
            ran.push_back(0);
        });
        std::this_thread::sleep_for(kSettle);
        for (int i = 1; i <= 3; ++i) thread.hand_over([&ran, i] { ran.push_back(i); });
        release.set_value();
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{1, 3}));
}

}  // namespace
}  // namespace zelvo::signals
