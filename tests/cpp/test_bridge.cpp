// Tests of shared receivers: the turn, blocking receives in bounded steps, awaitable receives that
// wait without a thread, ready receives that keep their outcome once others wait, receives that end
// unwanted and take nothing, withdrawal, and the ready queue that hands awaitable receives on.
#include "signals/bridge.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace zelvo::signals {
namespace {

using namespace std::chrono_literals;

// Long enough for a started thread to reach its wait; correctness never depends on it.
constexpr auto kSettle = 50ms;
// How long a test waits for something that should happen at once, before it fails instead.
constexpr auto kPatience = 10s;

std::string describe(const RecvOutcome& outcome) {
    if (const auto* message = std::get_if<Message>(&outcome)) return "message " + message->text;
    if (const auto* lag = std::get_if<Lagged>(&outcome)) return "lagged " + std::to_string(lag->missed);
    return "closed";
}

std::size_t threads_of_this_process() {
    std::size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

using Withdrawal = AwaitableReceive::Withdrawal;

// An awaitable receive as a test sees it: what it ended with ("unwanted" when its settler found
// it no longer wanted and it took nothing, "withdrawn" when it never reached a settler), once.
// `wanted` stands for a future not yet done; `settling` for the binding's interpreter lock, under
// which a future is cancelled or settled, never both at once.
class TestReceive : public AwaitableReceive {
public:
    explicit TestReceive(ReadyQueue& queue) : AwaitableReceive(queue), ended_(promise_.get_future()) {}

    std::mutex settling;
    bool wanted = true;  // guarded by `settling`

    // As the binding cancels a future: one that still reaches its settler is found unwanted there.
    Withdrawal cancel() {
        const std::lock_guard lock(settling);
        const Withdrawal withdrawal = withdraw();
        if (withdrawal == Withdrawal::withdrawn) end_with("withdrawn");
        if (withdrawal == Withdrawal::ending) wanted = false;
        return withdrawal;
    }

    void end_with(std::string what) {
        if (ends_.fetch_add(1) == 0) promise_.set_value(std::move(what));
    }
    // The end described, or "no end" when it did not come within `patience`.
    std::string wait(std::chrono::milliseconds patience = kPatience) {
        if (!taken_) {
            if (ended_.wait_for(patience) != std::future_status::ready) return "no end";
            taken_ = ended_.get();
        }
        return *taken_;
    }
    bool ended_yet() const { return ends_.load() > 0; }
    int ends() const { return ends_.load(); }

private:
    std::promise<std::string> promise_;
    std::future<std::string> ended_;
    std::optional<std::string> taken_;
    std::atomic<int> ends_{0};
};

void append(ReadyBatch& batch, ReadyBatch more) {
    while (std::shared_ptr<AwaitableReceive> receive = more.pop()) batch.push(std::move(receive));
}

void hand_on(ReadyBatch ready) {
    while (std::shared_ptr<AwaitableReceive> receive = ready.pop()) receive->ready_queue().push(receive);
}

// What the binding does on the event loop, done on the queue's thread: an unwanted receive takes
// nothing; a wanted one takes what it saw. Receives that got the turn ready at once are settled
// right after, as the binding does for receives of the same loop.
void settle_batch(ReadyBatch& batch) {
    while (std::shared_ptr<AwaitableReceive> receive = batch.pop()) {
        auto& test = static_cast<TestReceive&>(*receive);
        append(batch, receive->will_be_settled());
        ReadyBatch next;
        {
            const std::lock_guard lock(test.settling);
            if (!test.wanted) {
                next = receive->finish(false);
                test.end_with("unwanted");
            } else if (const Peeked* peeked = receive->peek()) {
                const std::string outcome = describe(peeked->outcome);
                next = receive->finish(true);
                test.end_with(outcome);
            }
        }
        append(batch, std::move(next));
    }
}

void settle(ReadyBatch ready) { settle_batch(ready); }

// A loop that accepts the receives handed to it but does not run: they are sure to be settled,
// but nothing settles them until run() at last.
class StoppedLoop {
public:
    StoppedLoop() { queue_.start(); }

    ReadyQueue& queue() { return queue_; }

    void run() {
        ReadyBatch parked;
        {
            const std::lock_guard lock(mutex_);
            parked = std::move(parked_);
        }
        settle(std::move(parked));
    }

private:
    // Parked first, as the binding's loop has its call before the receive is told it is sure to
    // be settled: whoever sees it give way finds it parked.
    void accept(ReadyBatch& batch) {
        while (std::shared_ptr<AwaitableReceive> receive = batch.pop()) {
            {
                const std::lock_guard lock(mutex_);
                parked_.push(receive);
            }
            hand_on(receive->will_be_settled());
        }
    }

    std::mutex mutex_;
    ReadyBatch parked_;
    ReadyQueue queue_{[this](ReadyBatch& batch) { accept(batch); }};  // last: its thread ends first
};

struct Fixture {
    Fixture() { queue.start(); }

    std::shared_ptr<TestReceive> receive_async() { return receive_async_on(rx); }
    std::shared_ptr<TestReceive> receive_async_on(const std::shared_ptr<SharedReceiver>& receiver) {
        auto receive = std::make_shared<TestReceive>(queue);
        settle(receiver->receive_async(receive));
        return receive;
    }

    ReadyQueue queue{&settle_batch};  // destroyed last: receives may still be on it
    Sender tx = create_channel(kSignalChannelCapacity);
    std::shared_ptr<SharedReceiver> rx = SharedReceiver::make(tx.subscribe());
};

// A blocking receive taking one outcome on the calling thread.
std::string receive_blocking(const std::shared_ptr<SharedReceiver>& receiver) {
    BlockingReceive receive(receiver);
    const Peeked* peeked = receive.wait_for(kPatience);
    if (!peeked) return "no end";
    const std::string outcome = describe(peeked->outcome);
    receive.take();
    return outcome;
}

// The same on a thread of its own, whose outcome the test collects with a time limit.
class BlockingOnThread {
public:
    explicit BlockingOnThread(std::shared_ptr<SharedReceiver> receiver)
        : outcome_(std::async(std::launch::async, [receiver] { return receive_blocking(receiver); })) {}

    std::string wait() {
        if (outcome_.wait_for(kPatience) != std::future_status::ready) return "no end";
        return outcome_.get();
    }

private:
    std::future<std::string> outcome_;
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

TEST(SignalChannelBridgeOutcomes, EachKindOfReceiveReportsMessageLagAndClose) {
    for (const bool awaitable : {false, true}) {
        SCOPED_TRACE(awaitable ? "awaitable" : "blocking");
        Fixture f;
        const auto receive = [&] { return awaitable ? f.receive_async()->wait() : receive_blocking(f.rx); };
        for (int i = 0; i < 130; ++i) f.tx.send("m" + std::to_string(i));
        EXPECT_EQ(receive(), "lagged 2");
        EXPECT_EQ(receive(), "message m2");
        f.tx = create_channel(1);  // drops the only sender: the rest is held, then closed
        for (int i = 3; i < 130; ++i) ASSERT_EQ(receive(), "message m" + std::to_string(i));
        EXPECT_EQ(receive(), "closed");
        EXPECT_EQ(receive(), "closed");
    }
}

TEST(SignalChannelBridgeOutcomes, AMessageSentWhileWaitingReachesTheWaiter) {
    Fixture f;
    BlockingOnThread blocking(f.rx);
    std::this_thread::sleep_for(kSettle);
    f.tx.send("late");
    EXPECT_EQ(blocking.wait(), "message late");
    auto awaited = f.receive_async();
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(awaited->ended_yet());
    f.tx.send("later");
    EXPECT_EQ(awaited->wait(), "message later");
    EXPECT_EQ(awaited->ends(), 1);
}

// ---- the turn ----

TEST(SignalChannelBridgeTurn, ReceivesOfEitherKindAreServedInArrivalOrder) {
    Fixture f;
    auto first = f.receive_async();
    BlockingOnThread second(f.rx);
    std::this_thread::sleep_for(kSettle);
    auto third = f.receive_async();
    BlockingOnThread fourth(f.rx);
    std::this_thread::sleep_for(kSettle);
    for (const char* text : {"1", "2", "3", "4"}) f.tx.send(text);
    EXPECT_EQ(first->wait(), "message 1");
    EXPECT_EQ(second.wait(), "message 2");
    EXPECT_EQ(third->wait(), "message 3");
    EXPECT_EQ(fourth.wait(), "message 4");
}

TEST(SignalChannelBridgeTurn, AReadyMessageIsTakenAtOnceWithoutTheQueue) {
    ReadyQueue never_started([](ReadyBatch&) { ADD_FAILURE() << "went through the queue"; });
    Sender tx = create_channel(kSignalChannelCapacity);
    auto rx = SharedReceiver::make(tx.subscribe());
    tx.send("there");
    auto receive = std::make_shared<TestReceive>(never_started);
    ReadyBatch ready = rx->receive_async(receive);
    ASSERT_EQ(ready.front(), receive.get());
    settle(std::move(ready));
    EXPECT_EQ(receive->wait(), "message there");
}

// A receive whose settler is sure to come but does not yet (its loop is stopped) keeps the turn
// only while nobody else waits: whether it was ready when the other receives came, or became ready
// with them already in line, it keeps its message and the next receive has the next one.
TEST(SignalChannelBridgeTurn, AReadyReceiveWhoseSettlerIsLateGivesWayToTheNext) {
    for (const bool ready_first : {true, false}) {
        SCOPED_TRACE(ready_first ? "ready when the others came" : "the others waited when it became ready");
        StoppedLoop stopped;
        Fixture f;
        auto late = std::make_shared<TestReceive>(stopped.queue());
        if (ready_first) f.tx.send("1");
        hand_on(f.rx->receive_async(late));
        auto next = f.receive_async();
        BlockingOnThread blocking(f.rx);
        std::this_thread::sleep_for(kSettle);
        if (!ready_first) f.tx.send("1");
        f.tx.send("2");
        f.tx.send("3");
        EXPECT_EQ(next->wait(), "message 2");
        EXPECT_EQ(blocking.wait(), "message 3");
        stopped.run();  // when its settler comes at last, it takes what it kept
        EXPECT_EQ(late->wait(), "message 1");
        f.tx.send("4");
        EXPECT_EQ(receive_blocking(f.rx), "message 4") << "nothing was given back";
    }
}

// A kept outcome that is not taken after all (its future was cancelled before it was read) is
// given back: a receive of either kind that waits for the channel meanwhile gets it at once.
TEST(SignalChannelBridgeTurn, AKeptOutcomeNotTakenGoesToTheReceiveThatWaits) {
    for (const bool awaitable : {false, true}) {
        SCOPED_TRACE(awaitable ? "an awaitable receive waits" : "a blocking receive waits");
        StoppedLoop stopped;
        Fixture f;
        auto late = std::make_shared<TestReceive>(stopped.queue());
        f.tx.send("1");
        hand_on(f.rx->receive_async(late));
        std::shared_ptr<TestReceive> awaited;
        std::optional<BlockingOnThread> blocking;
        if (awaitable) {
            awaited = f.receive_async();
        } else {
            blocking.emplace(f.rx);
        }
        std::this_thread::sleep_for(kSettle);  // `late` has kept message 1, and the other waits
        EXPECT_EQ(late->cancel(), Withdrawal::ending);
        EXPECT_EQ(awaitable ? awaited->wait() : blocking->wait(), "message 1");
        f.tx.send("2");
        EXPECT_EQ(receive_blocking(f.rx), "message 2") << "given back once";
    }
}

// Given back in any order, kept outcomes come to the next receives in channel order, before the
// channel's next; ended unread by their settler (a future freed unread, a loop gone), they are
// given back too.
TEST(SignalChannelBridgeTurn, KeptOutcomesGivenBackComeFirstInChannelOrder) {
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "finished without taking");
        StoppedLoop stopped;
        Fixture f;
        for (const char* text : {"1", "2", "3", "4"}) f.tx.send(text);
        auto first = std::make_shared<TestReceive>(stopped.queue());
        auto second = std::make_shared<TestReceive>(stopped.queue());
        hand_on(f.rx->receive_async(first));
        hand_on(f.rx->receive_async(second));  // `first` keeps message 1 once it is sure to be settled
        EXPECT_EQ(receive_blocking(f.rx), "message 3") << "`second` has kept message 2";
        for (const auto& kept : {second, first}) {
            if (cancelled) {
                EXPECT_EQ(kept->cancel(), Withdrawal::ending);
            } else {
                hand_on(kept->finish(false));
            }
        }
        EXPECT_EQ(f.receive_async()->wait(), "message 1");
        EXPECT_EQ(receive_blocking(f.rx), "message 2");
        EXPECT_EQ(f.receive_async()->wait(), "message 4");
    }
}

// One whose settler may never come (the binding: its loop may be closed and refuse the call) keeps
// nothing, so that ending it unsettled leaves its message to the receives behind it.
TEST(SignalChannelBridgeTurn, AReadyReceiveNotSureToBeSettledKeepsNothing) {
    ReadyQueue never_started([](ReadyBatch&) {});
    Fixture f;
    f.tx.send("1");
    auto refused = std::make_shared<TestReceive>(never_started);
    ReadyBatch held = f.rx->receive_async(refused);
    auto next = f.receive_async();
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(next->ended_yet()) << "the turn is still with the ready receive";
    ASSERT_EQ(held.front(), refused.get());
    hand_on(held.pop()->finish(false));  // its loop refused it
    EXPECT_EQ(next->wait(), "message 1");
}

TEST(SignalChannelBridgeTurn, ManyAwaitingReceiversNeedNoThreadEach) {
    constexpr int kReceivers = 2000;
    Fixture f;
    const std::size_t threads_before = threads_of_this_process();
    std::vector<std::shared_ptr<SharedReceiver>> receivers;
    std::vector<std::shared_ptr<TestReceive>> awaited;
    for (int i = 0; i < kReceivers; ++i) {
        receivers.push_back(SharedReceiver::make(f.tx.subscribe()));
        awaited.push_back(f.receive_async_on(receivers.back()));
        awaited.push_back(f.receive_async_on(receivers.back()));  // one in line behind it
    }
    EXPECT_EQ(threads_of_this_process(), threads_before);
    f.tx.send("one");
    f.tx.send("two");
    for (int i = 0; i < kReceivers; ++i) {
        ASSERT_EQ(awaited[2 * i]->wait(), "message one") << i;
        ASSERT_EQ(awaited[2 * i + 1]->wait(), "message two") << i;
    }
    EXPECT_EQ(threads_of_this_process(), threads_before);
}

// ---- receives that take nothing ----

// Its future was cancelled while the outcome was on its way: it ends at once, taking nothing, and
// its settler finds it so.
TEST(SignalChannelBridgeUnwanted, AnUnwantedReadyReceiveLeavesMessageAndLagForTheNext) {
    for (const int sent : {1, 130}) {
        SCOPED_TRACE(sent);
        Fixture f;
        for (int i = 0; i < sent; ++i) f.tx.send(std::to_string(i));
        ReadyQueue never_started([](ReadyBatch&) {});
        auto unwanted = std::make_shared<TestReceive>(never_started);
        ReadyBatch held = f.rx->receive_async(unwanted);
        ASSERT_FALSE(held.empty());
        EXPECT_EQ(unwanted->cancel(), Withdrawal::ending);
        EXPECT_EQ(receive_blocking(f.rx), sent == 1 ? "message 0" : "lagged 2");
        settle(std::move(held));
        EXPECT_EQ(unwanted->wait(), "unwanted");
        if (sent > 1) {
            EXPECT_EQ(f.receive_async()->wait(), "message 2");
        }
    }
}

TEST(SignalChannelBridgeUnwanted, ABlockingReceiveThatIsNotTakenLeavesTheMessage) {
    Fixture f;
    f.tx.send("kept");
    {
        BlockingReceive gave_up(f.rx);  // as when building the result failed
        ASSERT_EQ(describe(gave_up.wait_for(0ns)->outcome), "message kept");
    }
    EXPECT_EQ(receive_blocking(f.rx), "message kept");
}

TEST(SignalChannelBridgeUnwanted, ABlockingReceiveWhoseTimeRunsOutTakesNothing) {
    Fixture f;
    {
        BlockingReceive waiting_for_a_message(f.rx);
        EXPECT_EQ(waiting_for_a_message.wait_for(10ms), nullptr);
    }
    auto holder = f.receive_async();
    std::shared_ptr<TestReceive> behind;
    {
        BlockingReceive waiting_for_the_turn(f.rx);
        EXPECT_EQ(waiting_for_the_turn.wait_for(10ms), nullptr);
        behind = f.receive_async();
    }  // leaves the line, and the receive behind it moves up
    f.tx.send("1");
    f.tx.send("2");
    EXPECT_EQ(holder->wait(), "message 1");
    EXPECT_EQ(behind->wait(), "message 2");
}

// ---- withdrawal ----

TEST(SignalChannelBridgeWithdraw, QueuedAndWaitingReceivesLeaveAtOnceTakingNothing) {
    Fixture f;
    auto waiting = f.receive_async();
    auto queued = f.receive_async();
    auto served = f.receive_async();
    EXPECT_EQ(queued->withdraw(), Withdrawal::withdrawn);
    EXPECT_EQ(waiting->withdraw(), Withdrawal::withdrawn);
    EXPECT_EQ(waiting->withdraw(), Withdrawal::ending) << "it has ended";
    f.tx.send("1");
    f.tx.send("2");
    EXPECT_EQ(served->wait(), "message 1");
    EXPECT_EQ(receive_blocking(f.rx), "message 2");
    EXPECT_FALSE(queued->ended_yet());
    EXPECT_EQ(served->withdraw(), Withdrawal::ending) << "it has ended";
}

TEST(SignalChannelBridgeWithdraw, AWithdrawnReceiveReleasesTheReceiver) {
    Fixture f;
    auto awaited = f.receive_async();
    f.rx.reset();
    EXPECT_EQ(awaited->withdraw(), Withdrawal::withdrawn);
    awaited.reset();
    EXPECT_TRUE(receivers_gone(f.tx));
}

TEST(SignalChannelBridgeWithdraw, APendingReceiveKeepsTheReceiverUntilItEnds) {
    Fixture f;
    auto awaited = f.receive_async();
    f.rx.reset();
    EXPECT_EQ(receivers_reached(f.tx.send("still counted")), 1u);
    EXPECT_EQ(awaited->wait(), "message still counted");
    awaited.reset();
    EXPECT_TRUE(receivers_gone(f.tx));
}

// ---- threads ----

TEST(SignalChannelBridgeThreads, ConcurrentReceivesTakeEveryMessageExactlyOnce) {
    constexpr int kMessages = 2000;
    constexpr int kCallers = 4;
    Fixture f;
    Sender tx = create_channel(4096);  // never lags: every message must be taken
    auto rx = SharedReceiver::make(tx.subscribe());
    std::vector<std::future<std::vector<std::string>>> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.push_back(std::async(std::launch::async, [&f, rx, c] {
            std::vector<std::string> taken;
            for (;;) {
                const std::string outcome = c % 2 == 0 ? receive_blocking(rx) : f.receive_async_on(rx)->wait();
                if (!outcome.starts_with("message ")) return taken;
                taken.push_back(outcome.substr(8));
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

// Awaitable receives are cancelled (withdrawn, found unwanted when ready, or kept with others
// waiting behind them, which gives the outcome back) while a sender keeps sending: the receives
// that end with a message take each one exactly once, and the lags they report account for every
// message they did not take.
TEST(SignalChannelBridgeThreads, WithdrawalsRacingSendsLoseAndDuplicateNothing) {
    constexpr int kMessages = 3000;
    constexpr int kInFlight = 8;
    Fixture f;
    std::atomic<bool> sending_done{false};
    std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i) {
            f.tx.send(std::to_string(i));
            if (i % 16 == 0) std::this_thread::sleep_for(50us);
        }
        sending_done = true;
    });
    std::mt19937 random(7);
    std::vector<int> received;
    std::uint64_t lost = 0;
    const auto account = [&](const std::string& outcome) {
        if (outcome.starts_with("message ")) received.push_back(std::stoi(outcome.substr(8)));
        if (outcome.starts_with("lagged ")) lost += std::stoull(outcome.substr(7));
    };
    while (!sending_done || received.size() + lost < kMessages) {
        std::vector<std::shared_ptr<TestReceive>> batch;
        for (int i = 0; i < kInFlight; ++i) batch.push_back(f.receive_async());
        for (const auto& receive : batch) {
            if (random() % 3 != 0) receive->cancel();
        }
        for (const auto& receive : batch) {
            std::string outcome;
            for (int tries = 0; (outcome = receive->wait(20ms)) == "no end" && tries < 500; ++tries) {
                if (sending_done) f.tx.send("spare");  // wakes what waits once the sender is done
            }
            ASSERT_NE(outcome, "no end");
            if (outcome != "message spare") account(outcome);
        }
    }
    sender.join();
    ASSERT_EQ(std::set<int>(received.begin(), received.end()).size(), received.size()) << "a message came twice";
    EXPECT_EQ(received.size() + lost, std::size_t(kMessages));
}

// ---- the ready queue ----

TEST(SignalChannelBridgeReadyQueue, HandsOnInOrderInBatchesAndFinishesBeforeItEnds) {
    std::vector<std::string> ran;
    std::vector<std::size_t> batch_sizes;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ReadyQueue for_receives([](ReadyBatch&) {});
    std::vector<std::shared_ptr<TestReceive>> receives;
    for (int i = 0; i < 4; ++i) receives.push_back(std::make_shared<TestReceive>(for_receives));
    {
        ReadyQueue queue([&](ReadyBatch& batch) {
            std::size_t size = 0;
            while (std::shared_ptr<AwaitableReceive> receive = batch.pop()) {
                ++size;
                if (receive == receives[0]) released.wait();  // holds the thread
                ran.push_back(std::to_string(std::find(receives.begin(), receives.end(), receive) - receives.begin()));
            }
            batch_sizes.push_back(size);
        });
        queue.start();
        queue.start();  // already running: no second thread
        queue.push(receives[0]);
        std::this_thread::sleep_for(kSettle);
        for (int i = 1; i < 4; ++i) queue.push(receives[i]);
        release.set_value();
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{1, 3}));
}

TEST(SignalChannelBridgeReadyQueue, ABatchSplitsKeepingTheOrderOfBothParts) {
    ReadyQueue queue([](ReadyBatch&) {});
    std::vector<std::shared_ptr<TestReceive>> receives;
    ReadyBatch batch;
    for (int i = 0; i < 6; ++i) {
        receives.push_back(std::make_shared<TestReceive>(queue));
        batch.push(receives.back());
    }
    const auto index_of = [&](const AwaitableReceive* receive) {
        return std::find_if(receives.begin(), receives.end(), [&](const auto& r) { return r.get() == receive; }) -
               receives.begin();
    };
    const auto drain = [&](ReadyBatch& from) {
        std::vector<long> order;
        while (std::shared_ptr<AwaitableReceive> receive = from.pop()) order.push_back(index_of(receive.get()));
        return order;
    };
    ReadyBatch odd = batch.extract([&](AwaitableReceive& receive) { return index_of(&receive) % 2 == 1; });
    EXPECT_EQ(drain(odd), (std::vector<long>{1, 3, 5}));
    EXPECT_EQ(drain(batch), (std::vector<long>{0, 2, 4}));
    EXPECT_TRUE(batch.empty());
}

}  // namespace
}  // namespace zelvo::signals
