// Tests of the signal broadcast channel: delivery, lag, close, looking before taking, waiting,
// wakers and threads.
#include "signals/channel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelvo::signals {

// Readable failure output for the outcome variants.
void PrintTo(const Message& m, std::ostream* os) { *os << "Message(\"" << m.text << "\")"; }
// Each PrintTo sits in the namespace of the type it prints, so gtest finds it by
// argument-dependent lookup when a failed comparison has to show the outcome.
void PrintTo(const Lagged& l, std::ostream* os) { *os << "Lagged(" << l.missed << ")"; }
void PrintTo(const Closed&, std::ostream* os) { *os << "Closed"; }
void PrintTo(const Empty&, std::ostream* os) { *os << "Empty"; }
void PrintTo(const Delivered& d, std::ostream* os) { *os << "Delivered(" << d.receivers << ")"; }
void PrintTo(const NoReceivers&, std::ostream* os) { *os << "NoReceivers"; }

namespace {

using namespace std::chrono_literals;

// Long enough for a started thread to reach its wait; correctness never depends on it.
constexpr auto kSettle = 50ms;

// Wraps the text in the try_recv outcome variant, so EXPECT_EQ compares a variant with a variant.
TryRecvOutcome msg(std::string text) { return Message{std::move(text)}; }

// The tests below depend on kSignalChannelCapacity holding 128 messages. One example is 130 sends
// that overrun by 130 - 128 = 2.
Sender new_channel() { return create_channel(kSignalChannelCapacity); }

// Sends "0", "1", … "count-1", so a message's text equals its send index and a test can name the
// message it expects next.
void send_numbered(Sender& tx, int count) {
    for (int i = 0; i < count; ++i) {
        tx.send(std::to_string(i));
    }
}

// ---- delivery ----

TEST(SignalChannelDelivery, SendWithoutReceiversIsDroppedAndNeverSeenLater) {
    Sender tx = new_channel();
    // A send that reaches no receiver reports NoReceivers. It is not held, so the receiver
    // subscribed below starts out Empty.
    EXPECT_EQ(tx.send("lost"), SendOutcome(NoReceivers{}));
    // receivers_reached turns an outcome into a count, which is 0 for NoReceivers.
    EXPECT_EQ(receivers_reached(tx.send("lost too")), 0u);

    Receiver rx = tx.subscribe();
    EXPECT_EQ(rx.try_recv(), TryRecvOutcome(Empty{}));
    tx.send("kept");
    EXPECT_EQ(rx.try_recv(), msg("kept"));
    EXPECT_EQ(rx.try_recv(), TryRecvOutcome(Empty{}));
}

TEST(SignalChannelDelivery, EveryReceiverGetsEachMessageOnceInOrder) {
    Sender tx = new_channel();
    Receiver a = tx.subscribe();
    Receiver b = tx.subscribe();
    // Delivered carries the number of receivers the message reached, here both subscribers.
    EXPECT_EQ(tx.send("one"), SendOutcome(Delivered{2}));
    EXPECT_EQ(tx.send("two"), SendOutcome(Delivered{2}));
    for (Receiver* rx : {&a, &b}) {
        EXPECT_EQ(rx->try_recv(), msg("one"));
        EXPECT_EQ(rx->try_recv(), msg("two"));
        EXPECT_EQ(rx->try_recv(), TryRecvOutcome(Empty{}));
    }
}

TEST(SignalChannelDelivery, LateSubscriberStartsAtTheCurrentEnd) {
    Sender tx = new_channel();
    Receiver early = tx.subscribe();
    send_numbered(tx, 3);
    Receiver late = tx.subscribe();
    // The late receiver counts for this send. It does not see "0" to "2", while the early one
    // still holds all three.
    EXPECT_EQ(tx.send("later"), SendOutcome(Delivered{2}));
    EXPECT_EQ(late.try_recv(), msg("later"));
    EXPECT_EQ(late.try_recv(), TryRecvOutcome(Empty{}));
    EXPECT_EQ(early.try_recv(), msg("0"));
}

TEST(SignalChannelDelivery, DroppedReceiverNoLongerCounts) {
    Sender tx = new_channel();
    Receiver kept = tx.subscribe();
    std::optional<Receiver> dropped(tx.subscribe());
    tx.send("held for both");
    // The dropped receiver had not read "held for both", yet the next send counts only the kept
    // one.
    dropped.reset();
    EXPECT_EQ(tx.send("x"), SendOutcome(Delivered{1}));
    EXPECT_EQ(kept.try_recv(), msg("held for both"));
    { Receiver gone = std::move(kept); }
    // Moving kept into a scope that ends destroys the last receiver, so the count falls to none.
    EXPECT_EQ(tx.send("y"), SendOutcome(NoReceivers{}));
}

// ---- lag ----

TEST(SignalChannelLag, FullRingOfUnreadMessagesLosesNothing) {
    Sender tx = new_channel();
    Receiver rx = tx.subscribe();
    // Exactly 128 unread messages fill the ring without overwriting, so all of them come back in
    // order.
    send_numbered(tx, 128);
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(rx.try_recv(), msg(std::to_string(i)));
    }
    EXPECT_EQ(rx.try_recv(), TryRecvOutcome(Empty{}));
}

TEST(SignalChannelLag, OverrunReportsTheLossThenResumesAtTheOldestHeld) {
    Sender tx = new_channel();
    Receiver rx = tx.subscribe();
    Receiver keeps_up = tx.subscribe();
    // keeps_up reads each message as it is sent, so only rx falls behind. After 130 sends, the
    // oldest two, "0" and "1", are gone.
    for (int i = 0; i < 130; ++i) {
        tx.send(std::to_string(i));
        ASSERT_EQ(keeps_up.try_recv(), msg(std::to_string(i)));
    }
    // recv reports the lag at once rather than blocking, and then resumes at "2", the oldest
    // message still held.
    EXPECT_EQ(rx.recv(), RecvOutcome(Lagged{2}));
    EXPECT_EQ(rx.recv(), RecvOutcome(Message{"2"}));
    for (int i = 3; i < 130; ++i) {
        ASSERT_EQ(rx.try_recv(), msg(std::to_string(i)));
    }
    EXPECT_EQ(rx.try_recv(), TryRecvOutcome(Empty{}));
}

TEST(SignalChannelLag, LagCountsTheWholeOverrun) {
    Sender tx = new_channel();
    Receiver rx = tx.subscribe();
    send_numbered(tx, 1000);
    // After 1000 sends into 128 slots, the first 872 are lost. The next message held is "872".
    EXPECT_EQ(rx.try_recv(), TryRecvOutcome(Lagged{1000 - 128}));
    EXPECT_EQ(rx.try_recv(), msg(std::to_string(1000 - 128)));
}

TEST(SignalChannelLag, CapacityIsRoundedUpToAPowerOfTwo) {
    const struct {
        std::size_t requested;
        int slots;
    } cases[] = {{0, 1}, {1, 1}, {3, 4}, {64, 64}, {100, 128}, {129, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        Sender tx = create_channel(c.requested);
        Receiver full = tx.subscribe();
        Receiver overrun = tx.subscribe();
        // Sending exactly `slots` messages fills the ring. One more overwrites the oldest, "0".
        send_numbered(tx, c.slots);
        EXPECT_EQ(full.try_recv(), msg("0"));
        tx.send("one too many");
        EXPECT_EQ(overrun.try_recv(), TryRecvOutcome(Lagged{1}));
        // With one slot, the extra message replaced "0" in the only slot, so it is the next held.
        // Otherwise "1" is the oldest left.
        EXPECT_EQ(overrun.try_recv(), msg(c.slots == 1 ? "one too many" : "1"));
    }
}

// ---- close ----

TEST(SignalChannelClose, HeldMessagesThenClosedOnEveryReceiveWithoutWaiting) {
    Sender tx = new_channel();
    Receiver rx = tx.subscribe();
    tx.send("a");
    tx.send("b");
    { Sender last = std::move(tx); }
    // After the last sender is gone, held messages are still delivered before Closed.
    EXPECT_EQ(rx.recv(), RecvOutcome(Message{"a"}));
    EXPECT_EQ(rx.try_recv(), msg("b"));
    // Once closed, recv, try_recv and peek all return Closed immediately, as often as they are
    // called.
    EXPECT_EQ(rx.recv(), RecvOutcome(Closed{}));
    EXPECT_EQ(rx.try_recv(), TryRecvOutcome(Closed{}));
    EXPECT_EQ(rx.peek()->outcome, RecvOutcome(Closed{}));
    EXPECT_EQ(rx.recv(), RecvOutcome(Closed{}));
}

TEST(SignalChannelClose, LaggingReceiverGetsLagThenHeldThenClosed) {
    // Capacity 2 with 5 sends keeps "3" and "4" and reports 5 - 2 = 3 lost.
    Sender tx = create_channel(2);
    Receiver rx = tx.subscribe();
    send_numbered(tx, 5);
    { Sender last = std::move(tx); }
    EXPECT_EQ(rx.recv(), RecvOutcome(Lagged{3}));
    EXPECT_EQ(rx.recv(), RecvOutcome(Message{"3"}));
    EXPECT_EQ(rx.recv(), RecvOutcome(Message{"4"}));
    EXPECT_EQ(rx.recv(), RecvOutcome(Closed{}));
}

TEST(SignalChannelClose, DroppingTheLastSenderWakesAWaitingReceiver) {
    std::optional<Sender> tx(new_channel());
    Receiver rx = tx->subscribe();
    std::optional<RecvOutcome> outcome;
    // The waiter blocks in recv with nothing to take. Resetting the last sender must wake it with
    // Closed. kSettle only makes it likely that the wait has begun.
    std::thread waiter([&] { outcome = rx.recv(); });
    std::this_thread::sleep_for(kSettle);
    tx.reset();
    waiter.join();
    EXPECT_EQ(outcome, std::optional<RecvOutcome>(Closed{}));
}

TEST(SignalChannelClose, CloneKeepsTheChannelOpen) {
    std::optional<Sender> original(new_channel());
    Receiver rx = original->subscribe();
    // A copy is a further sender, so dropping the original leaves the channel open. rx sees Empty,
    // not Closed.
    std::optional<Sender> clone(*original);
    original.reset();
    EXPECT_EQ(rx.try_recv(), TryRecvOutcome(Empty{}));

    EXPECT_EQ(clone->send("via clone"), SendOutcome(Delivered{1}));
    Receiver through_clone = clone->subscribe();
    // through_clone subscribed after "via clone", so it gets only "both". rx holds both messages
    // until the clone's reset closes the channel.
    clone->send("both");
    EXPECT_EQ(through_clone.try_recv(), msg("both"));
    clone.reset();
    EXPECT_EQ(rx.try_recv(), msg("via clone"));
    EXPECT_EQ(rx.try_recv(), msg("both"));
    EXPECT_EQ(rx.try_recv(), TryRecvOutcome(Closed{}));
}

TEST(SignalChannelClose, AssigningOverASenderDropsTheOneItHeld) {
    Sender first = new_channel();
    Receiver first_rx = first.subscribe();
    const Sender second = new_channel();
    // Copy assignment releases first's old channel. That was its only sender, so first_rx is
    // closed.
    first = second;  // first's channel had no other sender
    EXPECT_EQ(first_rx.try_recv(), TryRecvOutcome(Closed{}));

    Receiver second_rx = second.subscribe();
    // Move assignment from a temporary copy shares second's channel, so second_rx gets the send.
    first = Sender(second);
    EXPECT_EQ(first.send("shared"), SendOutcome(Delivered{1}));
    EXPECT_EQ(second_rx.try_recv(), msg("shared"));
}

TEST(SignalChannelClose, MovedFromHandlesAreDetached) {
    Sender tx = new_channel();
    Receiver rx = tx.subscribe();
    Sender moved_tx = std::move(tx);
    Receiver moved_rx = std::move(rx);

    // A moved-from sender reaches no one, and a moved-from receiver reports Closed without
    // waiting.
    EXPECT_EQ(tx.send("nowhere"), SendOutcome(NoReceivers{}));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(rx.recv(), RecvOutcome(Closed{}));                // NOLINT(bugprone-use-after-move)
    // Subscribing through a detached sender yields a receiver that is already closed. The line
    // after it shows that copying a detached sender is allowed.
    EXPECT_EQ(tx.subscribe().try_recv(), TryRecvOutcome(Closed{}));
    { Sender copy_of_detached(tx); }

    EXPECT_EQ(moved_tx.send("here"), SendOutcome(Delivered{1}));
    EXPECT_EQ(moved_rx.try_recv(), msg("here"));
}

// ---- looking before taking ----

TEST(SignalChannelPeek, APeekTakesNothingUntilItIsTaken) {
    Sender tx = new_channel();
    Receiver rx = tx.subscribe();
    // With nothing to receive, peek returns nullopt rather than an Empty outcome.
    EXPECT_EQ(rx.peek(), std::nullopt);
    tx.send("a");
    tx.send("b");
    const std::optional<Peeked> first = rx.peek();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->outcome, RecvOutcome(Message{"a"}));
    EXPECT_EQ(rx.peek()->outcome, RecvOutcome(Message{"a"}));
    // A take succeeds only while the receiver still stands where the peek looked. After the first
    // take it has moved on, so the second take fails.
    EXPECT_TRUE(rx.take(*first));
    EXPECT_FALSE(rx.take(*first)) << "taken twice";
    EXPECT_EQ(rx.try_recv(), msg("b"));
}

TEST(SignalChannelPeek, APeekedLagIsReportedOnceWhenTaken) {
    Sender tx = new_channel();
    Receiver rx = tx.subscribe();
    send_numbered(tx, 130);
    // Peeking at a lag does not consume it. The lag is reported once, by the take.
    const Peeked lag = *rx.peek();
    EXPECT_EQ(lag.outcome, RecvOutcome(Lagged{2}));
    EXPECT_EQ(rx.peek()->outcome, RecvOutcome(Lagged{2}));
    rx.take(lag);
    EXPECT_EQ(rx.try_recv(), msg("2"));
}

TEST(SignalChannelPeek, AnotherReceiveInBetweenMakesTheTakeFail) {
    Sender tx = new_channel();
    Receiver rx = tx.subscribe();
    tx.send("a");
    tx.send("b");
    const Peeked seen = *rx.peek();
    // try_recv consumes "a", so the peeked token is stale. The take fails and leaves "b" in place.
    EXPECT_EQ(rx.try_recv(), msg("a"));
    EXPECT_FALSE(rx.take(seen));
    EXPECT_EQ(rx.try_recv(), msg("b"));
}

// The message was overwritten between the look and the take: it was handed on all the same, and
// only what came after it counts as lost.
TEST(SignalChannelPeek, AMessageOverwrittenBeforeItsTakeIsCountedOnce) {
    Sender tx = new_channel();
    Receiver rx = tx.subscribe();
    tx.send("seen");
    const Peeked seen = *rx.peek();
    // 131 sends in all, so the ring now holds "2" to "129". "seen", "0" and "1" have been
    // overwritten.
    send_numbered(tx, 130);
    EXPECT_TRUE(rx.take(seen));
    // The take counted "seen" as delivered, so the loss is 2 ("0" and "1"), not 3.
    EXPECT_EQ(rx.try_recv(), TryRecvOutcome(Lagged{2}));
    EXPECT_EQ(rx.try_recv(), msg("2"));
    // Dropping a receiver that skipped overwritten slots frees exactly what it held.
    { Receiver gone = std::move(rx); }
    EXPECT_EQ(tx.send("x"), SendOutcome(NoReceivers{}));
}

// ---- waiting ----

TEST(SignalChannelWait, ABoundedWaitEndsWithTheTimeOrWithSomethingToReceive) {
    std::optional<Sender> tx(new_channel());
    Receiver rx = tx->subscribe();
    // Nothing is sent, so the bounded wait runs out and returns false.
    EXPECT_FALSE(rx.wait_ready_for(10ms));
    std::thread sender([&] {
        std::this_thread::sleep_for(kSettle);
        tx->send("wake");
    });
    // The sender thread sends after kSettle. The 10 s bound is only a ceiling, and the wait ends
    // when the message arrives.
    EXPECT_TRUE(rx.wait_ready_for(10s));
    sender.join();
    // Waiting does not consume, so a zero wait still finds the message ready.
    EXPECT_TRUE(rx.wait_ready_for(0ms)) << "the message is still there";
    EXPECT_EQ(rx.try_recv(), msg("wake"));
    tx.reset();
    // A closed channel counts as ready, since a receive would return Closed at once.
    EXPECT_TRUE(rx.wait_ready_for(0ms)) << "closed";
}

TEST(SignalChannelWait, AWaitWithAStopFlagEndsWhenTheFlagIsSetAndNotified) {
    Sender tx = new_channel();
    Receiver rx = tx.subscribe();
    std::atomic<bool> stop{false};
    // The flag is clear and nothing is sent, so this wait ends by time.
    EXPECT_FALSE(rx.wait_ready_for(10ms, stop));
    std::thread stopper([&] {
        std::this_thread::sleep_for(kSettle);
        stop.store(true);
        // Setting the flag alone may not end a wait that is already sleeping. notify_waiting wakes
        // it so it checks the flag again.
        rx.notify_waiting();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(rx.wait_ready_for(10s, stop));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "woken by the notification, not the time";
    stopper.join();
    // A wait ended by the flag leaves the receiver exactly as it was.
    EXPECT_EQ(rx.try_recv(), TryRecvOutcome(Empty{})) << "it took nothing";
}

// A waker that counts its wakes and can arm itself again from inside wake().
struct CountingWaker : Waker {
    // The count is atomic because wake() can run on a sender's thread while the test thread reads
    // it.
    std::atomic<int> wakes{0};
    std::function<void()> on_wake;
    void wake() noexcept override {
        ++wakes;
        if (on_wake) on_wake();
    }
};

TEST(SignalChannelWake, AnArmedWakerIsWokenOnceBySendOrClose) {
    for (const bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "send");
        std::optional<Sender> tx(new_channel());
        Receiver rx = tx->subscribe();
        auto waker = std::make_shared<CountingWaker>();
        // Nothing is ready, so wake_when_ready arms the waker and returns true.
        EXPECT_TRUE(rx.wake_when_ready(waker));
        EXPECT_EQ(waker->wakes, 0);
        if (by_close) {
            tx.reset();
        } else {
            tx->send("a");
            tx->send("b");
        }
        // Two sends, or a close, wake it only once, because the first wake ends the arming.
        EXPECT_EQ(waker->wakes, 1);
        // Something is ready now, so wake_when_ready returns false and arms nothing. Disarm then
        // finds nothing to remove.
        EXPECT_FALSE(rx.wake_when_ready(waker)) << "something is there: nothing armed";
        EXPECT_FALSE(rx.disarm(*waker));
    }
}

TEST(SignalChannelWake, ADisarmedWakerIsNotWoken) {
    Sender tx = new_channel();
    Receiver rx = tx.subscribe();
    auto waker = std::make_shared<CountingWaker>();
    ASSERT_TRUE(rx.wake_when_ready(waker));
    // disarm returns true only when it removed an armed waker. The repeat returns false.
    EXPECT_TRUE(rx.disarm(*waker));
    EXPECT_FALSE(rx.disarm(*waker));
    tx.send("a");
    EXPECT_EQ(waker->wakes, 0);
    EXPECT_EQ(rx.try_recv(), msg("a"));
}

TEST(SignalChannelWake, AWakerArmedForEachReceiverWakesEachOfThemOnce) {
    Sender tx = new_channel();
    std::vector<Receiver> receivers;
    std::vector<std::shared_ptr<CountingWaker>> wakers;
    for (int i = 0; i < 1000; ++i) {
        receivers.push_back(tx.subscribe());
        wakers.push_back(std::make_shared<CountingWaker>());
        // 1000 receivers are each armed with their own waker on the same channel.
        ASSERT_TRUE(receivers.back().wake_when_ready(wakers.back()));
    }
    // Disarming some from the middle and the ends leaves the list whole.
    for (const int i : {0, 500, 999}) EXPECT_TRUE(receivers[i].disarm(*wakers[i]));
    tx.send("all");
    // A single send wakes every armed waker once, and wakes none of the three that were disarmed.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(wakers[i]->wakes, (i == 0 || i == 500 || i == 999) ? 0 : 1) << i;
}

TEST(SignalChannelWake, AWakerMayArmAgainFromInsideItsWake) {
    Sender tx = new_channel();
    Receiver rx = tx.subscribe();
    auto waker = std::make_shared<CountingWaker>();
    // The waker drains the receiver and then arms itself again. The drain is needed, since
    // wake_when_ready would refuse while a message is ready.
    waker->on_wake = [&] {
        rx.try_recv();
        EXPECT_TRUE(rx.wake_when_ready(waker));
    };
    ASSERT_TRUE(rx.wake_when_ready(waker));
    tx.send("1");
    tx.send("2");
    // Each send finds the re-armed waker, giving two wakes.
    EXPECT_EQ(waker->wakes, 2);
    waker->on_wake = nullptr;
    // The second wake left the waker armed, so this disarm succeeds.
    EXPECT_TRUE(rx.disarm(*waker));  // and the cycle through the channel is gone
}

TEST(SignalChannelWait, TwoWaitersOnOneReceiverTakeDifferentMessages) {
    Sender tx = new_channel();
    Receiver rx = tx.subscribe();
    RecvOutcome got[2];
    // Both threads block in recv on one receiver. Each message goes to only one of them, in either
    // pairing.
    std::thread first([&] { got[0] = rx.recv(); });
    std::thread second([&] { got[1] = rx.recv(); });
    std::this_thread::sleep_for(kSettle);
    tx.send("a");
    tx.send("b");
    first.join();
    second.join();
    const bool one_each = (got[0] == RecvOutcome(Message{"a"}) && got[1] == RecvOutcome(Message{"b"})) ||
                          (got[0] == RecvOutcome(Message{"b"}) && got[1] == RecvOutcome(Message{"a"}));
    EXPECT_TRUE(one_each);
    EXPECT_EQ(rx.try_recv(), TryRecvOutcome(Empty{}));
}

// ---- many threads ----

constexpr int kSenders = 4;
constexpr int kReceivers = 4;
constexpr int kPerSender = 2000;
// 4 senders × 2000 messages = 8000 messages for each receiver to get or count as missed.
constexpr std::size_t kTotal = kSenders * kPerSender;

struct Seen {
    // Each pair is (sender, index) as parsed from "sender:index".
    std::vector<std::pair<int, int>> messages;  // (sender, index) in receive order
    std::uint64_t missed = 0;
    bool in_sender_order = true;
};

struct BroadcastRun {
    std::vector<Seen> seen = std::vector<Seen>(kReceivers);
    // Unlike std::vector<bool>, a std::array<bool> gives each element its own memory location, so
    // the sender threads write without a data race.
    std::array<bool, kSenders> sends_reached_all{};  // separate objects: one per thread
};

// The thread owns the receiver by value. last holds the highest index seen from each sender,
// starting at -1.
void receive_until_closed(Receiver rx, Seen& out) {
    std::vector<int> last(kSenders, -1);
    for (;;) {
        RecvOutcome outcome = rx.recv();
        if (std::holds_alternative<Closed>(outcome)) {
            return;
        }
        if (const auto* lag = std::get_if<Lagged>(&outcome)) {
            out.missed += lag->missed;
            continue;
        }
        const std::string& text = std::get<Message>(outcome).text;
        const std::size_t colon = text.find(':');
        const int sender = std::stoi(text.substr(0, colon));
        const int index = std::stoi(text.substr(colon + 1));
        // Indices must strictly increase per sender. This rules out repeats and reordering within
        // a sender's stream.
        out.in_sender_order = out.in_sender_order && index > last[sender];
        last[sender] = index;
        out.messages.emplace_back(sender, index);
    }
}

// Each thread holds its own copy of the sender, so the channel closes when the last thread's copy
// ends.
void send_all(Sender tx, int sender, bool& reached_all) {
    reached_all = true;
    for (int i = 0; i < kPerSender; ++i) {
        const SendOutcome outcome = tx.send(std::to_string(sender) + ":" + std::to_string(i));
        // All receivers subscribe before any sender thread starts, so every send should reach all
        // four.
        reached_all = reached_all && outcome == SendOutcome(Delivered{kReceivers});
    }
}

// Every thread starts at once; the channel closes when the last sender thread ends.
BroadcastRun run_broadcast(std::size_t capacity) {
    BroadcastRun run;
    std::vector<std::thread> threads;
    {
        // tx ends with this block, before the joins, so only the sender threads' copies keep the
        // channel open.
        const Sender tx = create_channel(capacity);
        for (int r = 0; r < kReceivers; ++r) {
            threads.emplace_back(receive_until_closed, tx.subscribe(), std::ref(run.seen[r]));
        }
        for (int s = 0; s < kSenders; ++s) {
            threads.emplace_back(send_all, tx, s, std::ref(run.sends_reached_all[s]));
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return run;
}

// Checks that hold even when receivers lag: every message is either received or counted as
// missed, each sender's messages come in its own order, and every receiver agrees with the first
// on the order of the messages both saw.
void expect_consistent_streams(const BroadcastRun& run) {
    for (int s = 0; s < kSenders; ++s) {
        EXPECT_TRUE(run.sends_reached_all[s]) << "sender " << s;
    }
    // Maps each message receiver 0 saw to its position in receiver 0's stream.
    std::map<std::pair<int, int>, std::size_t> order_in_first;
    for (std::size_t i = 0; i < run.seen[0].messages.size(); ++i) {
        order_in_first[run.seen[0].messages[i]] = i;
    }
    for (int r = 0; r < kReceivers; ++r) {
        SCOPED_TRACE(r);
        const Seen& seen = run.seen[r];
        EXPECT_TRUE(seen.in_sender_order);
        // Every message is either received or counted in a lag, so the two sum to 8000.
        EXPECT_EQ(seen.messages.size() + seen.missed, kTotal);
        std::optional<std::size_t> previous;
        for (const auto& m : seen.messages) {
            const auto it = order_in_first.find(m);
            // Receiver 0 missed this message, so it gives no order to compare.
            if (it == order_in_first.end()) {
                continue;
            }
            // Positions in receiver 0 must rise along this receiver's stream, so shared messages
            // come in the same order.
            ASSERT_TRUE(!previous || it->second > *previous) << "order differs from receiver 0";
            previous = it->second;
        }
    }
}

// Senders outpace receivers here, so the lag path runs under contention too.
TEST(SignalChannelThreads, LaggingReceiversStillSeeConsistentStreams) {
    // 128 slots against 8000 messages from four fast senders make receivers lag under contention.
    expect_consistent_streams(run_broadcast(kSignalChannelCapacity));
}

TEST(SignalChannelThreads, RoomForEverythingMeansEveryReceiverSeesTheSameWholeStream) {
    // A capacity of 8000 rounds up to 8192 slots, so nothing is overwritten and every receiver
    // must see the same whole stream.
    const BroadcastRun run = run_broadcast(kTotal);
    expect_consistent_streams(run);
    for (int r = 0; r < kReceivers; ++r) {
        EXPECT_EQ(run.seen[r].missed, 0u) << "receiver " << r;
        EXPECT_EQ(run.seen[r].messages, run.seen[0].messages) << "receiver " << r;
    }
}

// Each receiver thread arms its waker again and again while a sender keeps sending, and ends
// every other arming by a disarm: each arming must end exactly once, by a disarm that succeeded or
// by one wake, never both and never neither.
TEST(SignalChannelThreads, WakersRacingSendsAndDisarmsEndEveryArmingExactlyOnce) {
    constexpr int kArmings = 2000;
    // The sender never stops while receivers arm and disarm, so sends race each arming.
    Sender tx = create_channel(4096);
    std::atomic<bool> receivers_done{false};
    std::thread sender([&] {
        while (!receivers_done) {
            tx.send("m");
            std::this_thread::yield();
        }
    });
    struct Tally {
        int armed = 0;
        int disarmed = 0;
        bool lost_wake = false;
        std::shared_ptr<CountingWaker> waker = std::make_shared<CountingWaker>();
    };
    std::vector<Tally> tallies(kReceivers);
    std::vector<std::thread> threads;
    for (Tally& tally : tallies) {
        // Each thread owns a receiver subscribed up front. The lambda is mutable because receiving
        // changes rx.
        threads.emplace_back([&tally, rx = tx.subscribe()]() mutable {
            for (int i = 0; i < kArmings && !tally.lost_wake; ++i) {
                // Drain until Empty so that arming can succeed. A send landing in between makes
                // wake_when_ready return false, and that round is skipped.
                while (!std::holds_alternative<Empty>(rx.try_recv())) {}
                // The wake count before arming. A later rise shows this arming ended by a wake.
                const int before = tally.waker->wakes;
                if (!rx.wake_when_ready(tally.waker)) continue;
                ++tally.armed;
                // Even rounds try to disarm. A failed disarm means a wake has already ended the
                // arming or is ending it, so the thread then waits for that wake.
                if (i % 2 == 0 && rx.disarm(*tally.waker)) {
                    ++tally.disarmed;
                    continue;
                }
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (tally.waker->wakes == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                // A wake that never comes within 10 s ends the loop and fails the test.
                tally.lost_wake = tally.waker->wakes == before;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The stop is set only after the receiver threads join, so sends continue while any of them
    // waits for a wake.
    receivers_done = true;
    sender.join();
    for (const Tally& tally : tallies) {
        EXPECT_FALSE(tally.lost_wake);
        EXPECT_GT(tally.armed, 0);
        // Each arming ended once: either by a disarm that succeeded or by exactly one wake.
        EXPECT_EQ(tally.disarmed + tally.waker->wakes, tally.armed);
    }
}

}  // namespace
}  // namespace zelvo::signals
