// Tests of the audit core: levels, entry text, the ring and its slot, counting, escalation and
// concurrent pushes.
#include "audit/audit_core.hpp"

#include <gtest/gtest.h>

#include "watchdog.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace zelvo {

// Readable failure output for the outcome and entry records.
void PrintTo(const AuditCounted&, std::ostream* out) { *out << "Counted"; }
// These overloads sit in namespace zelvo, so GoogleTest finds them by argument-dependent lookup
// and prints a failing comparison of outcomes or entries in this readable form.
void PrintTo(const AuditStop& o, std::ostream* out) { *out << "Stop(" << o.message << ")"; }
void PrintTo(const AuditAbort& o, std::ostream* out) { *out << "Abort(" << o.message << ")"; }
void PrintTo(const AuditBlock& o, std::ostream* out) { *out << "Block(" << o.message << ")"; }
// Both texts are printed because a Warn outcome carries two, and a mismatch may be in either one.
void PrintTo(const AuditWarn& o, std::ostream* out) { *out << "Warn(" << o.warning << " | " << o.log_message << ")"; }
// Entries print in the same "[timestamp] key: message" text that AuditLogEntryText checks.
void PrintTo(const AuditLogEntry& e, std::ostream* out) { *out << audit_log_entry_str(e); }

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Outcomes = std::vector<AuditFailOutcome>;
using Texts = std::vector<std::string>;

// The largest count a key can hold; CountsStopAtTheTopInsteadOfWrapping presets one below it.
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

using testing::Watchdog;

// 1718000000.25 seconds after the epoch, built from integers so that no rounding creeps in.
const Clock::time_point kStart = Clock::time_point{} + 1718000000s + 250ms;

// Reads 1718000000.25, then one second later on every call.
AuditClock ticking_clock() {
    // The counter sits in a shared_ptr, so every copy of the returned callable advances one shared
    // count, and fetch_add makes concurrent callers each get their own second.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // fetch_add returns the old value, so the first call reads kStart + 0s (1718000000.25), the
    // second 1718000001.25, and so on.
    return [calls] { return kStart + std::chrono::seconds(calls->fetch_add(1)); };
}

// Each system test gets a fresh ring whose clock starts again at kStart.
SharedAuditRing ring_of(std::uint64_t capacity) { return std::make_shared<AuditRing>(capacity, ticking_clock()); }

// Keeps only the messages, in ring order, so comparisons cover order and text but not keys or
// timestamps.
Texts messages(const std::vector<AuditLogEntry>& entries) {
    Texts out;
    for (const AuditLogEntry& entry : entries) out.push_back(entry.message);
    return out;
}

// The outcome a warning is expected to carry; warn(2, 3) gives "WARNING: Approaching threshold
// (2/3)" and the log_message "WARN: Approaching threshold (2/3)", which record_warning pushes.
AuditWarn warn(std::uint32_t count, std::uint32_t threshold_max) {
    const std::string progress = "Approaching threshold (" + std::to_string(count) + "/" + std::to_string(threshold_max) + ")";
    return {.warning = "WARNING: " + progress, .log_message = "WARN: " + progress};
}

// block("k", 3) gives "Audit Blocked: k exceeded threshold 3"; the key goes in byte for byte.
AuditBlock block(const std::string& key, std::uint32_t threshold_max) {
    return {.message = "Audit Blocked: " + key + " exceeded threshold " + std::to_string(threshold_max)};
}

// ---- levels, recipes, entries --------------------------------------------------------------

TEST(AuditLevels, ValuesNamesAndReprs) {
    struct Case {
        AuditLevel level;
        int value;
        const char* repr;
    };
    const Case cases[] = {
        {AuditLevel::Stop, 0, "AuditLevel.Stop"},
        {AuditLevel::Abort, 1, "AuditLevel.Abort"},
        {AuditLevel::Block, 2, "AuditLevel.Block"},
        {AuditLevel::Count, 3, "AuditLevel.Count"},
    };
    // The sizes are checked first, so the loop can never index past the end of kAuditLevels.
    ASSERT_EQ(kAuditLevels.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(kAuditLevels[i].level, cases[i].level) << "class attributes in value order";
        EXPECT_EQ(static_cast<int>(cases[i].level), cases[i].value);
        EXPECT_EQ(audit_level_repr(cases[i].level), cases[i].repr);
    }
    // Value 4 is one past Count, so it names no level, and the repr throws Fault.
    EXPECT_THROW(audit_level_repr(static_cast<AuditLevel>(4)), Fault);
}

TEST(AuditRecipeDefaults, BlockAtThreeWithoutWarningsResettingOnSuccess) {
    // A default-built recipe, with none of its fields set.
    const AuditRecipe recipe;
    EXPECT_EQ(recipe.level, AuditLevel::Block);
    EXPECT_EQ(recipe.threshold_max, 3u);
    EXPECT_EQ(recipe.threshold_min, 0u);
    EXPECT_TRUE(recipe.reset_on_success);
}

TEST(AuditLogEntryText, Table) {
    struct Case {
        AuditLogEntry entry;
        std::string text;
    };
    // Timestamps print in their shortest form without an exponent: 0.0 gives "0", 1718000000.0
    // gives "1718000000", and 1e-7 gives "0.0000001". An embedded NUL and a ": " inside the
    // message are kept, so the last case is built with explicit lengths, since a literal would
    // stop at the NUL.
    const Case cases[] = {
        {{.key = "k", .message = "m", .timestamp = 1718000000.25}, "[1718000000.25] k: m"},
        {{.key = "db", .message = "Success", .timestamp = 0.0}, "[0] db: Success"},
        {{.key = "k", .message = "Fail #1", .timestamp = 1718000000.0}, "[1718000000] k: Fail #1"},
        {{.key = "", .message = "", .timestamp = 1e-7}, "[0.0000001] : "},
        {{.key = std::string("a\0b", 3), .message = "x: y", .timestamp = 1.5}, std::string("[1.5] a\0b: x: y", 15)},
    };
    for (const Case& c : cases) EXPECT_EQ(audit_log_entry_str(c.entry), c.text);
}

TEST(AuditTimestamp, SecondsSinceTheEpochAndZeroBeforeIt) {
    struct Case {
        Clock::time_point when;
        double seconds;
    };
    // The times are compared as exact doubles. Any time before the epoch clamps to 0.0, and 1ns
    // after it gives 1e-9.
    const Case cases[] = {
        {Clock::time_point{}, 0.0},       {Clock::time_point{} + 1ns, 1e-9},
        {Clock::time_point{} - 1ns, 0.0}, {Clock::time_point{} - 5s, 0.0},
        {kStart, 1718000000.25},          {Clock::time_point{} + 1718000000s + 123456789ns, 1718000000.123456789},
    };
    for (const Case& c : cases) EXPECT_EQ(audit_timestamp(c.when), c.seconds);
}

// ---- the ring --------------------------------------------------------------------------------

// Every capacity up to the first few wraps, checked after each push against a plain model that
// keeps the newest `capacity` messages.
TEST(AuditRingBuffer, WrapsLikeAModel) {
    // The ring takes 3 * capacity + 2 pushes, so each capacity wraps three times and ends two
    // entries past a wrap; with capacity 2 that is 8 pushes.
    for (const std::uint64_t capacity : {1u, 2u, 3u, 7u, 16u, 17u}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        AuditRing ring(capacity, ticking_clock());
        std::deque<std::string> model;
        for (std::uint64_t n = 1; n <= 3 * capacity + 2; ++n) {
            const std::string message = "m" + std::to_string(n);
            ring.push("k", message);
            model.push_back(message);
            // The model keeps the newest `capacity` messages by dropping the oldest whenever it
            // grows past the bound.
            if (model.size() > capacity) model.pop_front();
            // ASSERT ends this capacity at the first divergence, and "after push n" shows where it
            // happened.
            ASSERT_EQ(messages(ring.snapshot()), Texts(model.begin(), model.end())) << "after push " << n;
            ASSERT_EQ(ring.size(), model.size());
            ASSERT_EQ(ring.total(), n);
            // The head is the next slot to write; with capacity 3, after 7 pushes it is 7 % 3 = 1.
            ASSERT_EQ(ring.head(), n % capacity);
        }
    }
}

TEST(AuditRingBuffer, CapacityTwoKeepsTheNewestTwo) {
    AuditRing ring(2, ticking_clock());
    EXPECT_TRUE(ring.snapshot().empty());
    // With room for two, "C" overwrites the oldest entry, "A"; total still counts all three
    // pushes.
    for (const char* message : {"A", "B", "C"}) ring.push("k", message);
    EXPECT_EQ(messages(ring.snapshot()), (Texts{"B", "C"}));
    EXPECT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring.total(), 3u);
    EXPECT_EQ(ring.capacity(), 2u);
}

// Storage that were reserved at creation would fail here (std::length_error or
// std::bad_alloc) or take the machine's memory.
TEST(AuditRingBuffer, HugeCapacitiesCostNothingUntilUsed) {
    // Both capacities are far beyond what could be allocated, so the ring can only grow as entries
    // arrive.
    for (const std::uint64_t capacity : {std::uint64_t{1'000'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
        AuditRing ring(capacity, ticking_clock());
        for (int i = 0; i < 40; ++i) ring.push("k", std::to_string(i));
        const auto entries = ring.snapshot();
        ASSERT_EQ(entries.size(), 40u);
        EXPECT_EQ(entries.front().message, "0");
        EXPECT_EQ(entries.back().message, "39");
        // 40 is below either capacity, so the head is 40 % capacity = 40 and no wrap has happened.
        EXPECT_EQ(ring.head(), 40u);
        EXPECT_EQ(ring.capacity(), capacity);
    }
}

TEST(AuditRingBuffer, EntriesCarryKeyMessageAndTheClockAtPush) {
    AuditRing ring(10, ticking_clock());
    ring.push("a", "first");
    // A key with an embedded NUL and an empty message are stored unchanged; the second push reads
    // the clock's second tick.
    ring.push(std::string("b\0", 2), "");
    const auto entries = ring.snapshot();
    EXPECT_EQ(entries, (std::vector<AuditLogEntry>{
                           {.key = "a", .message = "first", .timestamp = 1718000000.25},
                           {.key = std::string("b\0", 2), .message = "", .timestamp = 1718000001.25},
                       }));

    // A clock before the epoch yields the timestamp 0.0, not a negative number.
    AuditRing before_epoch(1, [] { return Clock::time_point{} - 1s; });
    before_epoch.push("k", "m");
    EXPECT_EQ(before_epoch.snapshot().at(0).timestamp, 0.0);
}

// The constructor itself refuses capacity 0 with Fault; only AuditRingSlot turns it into an
// AuditCapacityError value.
TEST(AuditRingBuffer, ZeroCapacityIsABrokenInvariant) { EXPECT_THROW(AuditRing(0, ticking_clock()), Fault); }

// ---- the once-filled slot ------------------------------------------------------------------

TEST(AuditRingSlotTest, FirstAcceptedCapacityWinsAndZeroIsRefusedOnlyWhenItWouldCreate) {
    AuditRingSlot slot(ticking_clock());
    const AuditCapacityError refused{.message = "capacity must be at least 1"};
    // On an empty slot, capacity 0 comes back as the error alternative of the variant, with this
    // exact message.
    ASSERT_EQ(std::get<AuditCapacityError>(slot.acquire(0)), refused);
    // Repeating the call gets the same refusal, which shows the first refused call left the slot
    // empty.
    ASSERT_EQ(std::get<AuditCapacityError>(slot.acquire(0)), refused) << "a refused call creates no ring";

    // The first accepted capacity creates the ring.
    const SharedAuditRing ring = std::get<SharedAuditRing>(slot.acquire(2));
    EXPECT_EQ(ring->capacity(), 2u);
    // Once the ring exists, any later capacity is ignored and the same ring is returned.
    EXPECT_EQ(std::get<SharedAuditRing>(slot.acquire(5000)), ring);
    // Capacity 0 is no longer refused, because nothing would be created.
    EXPECT_EQ(std::get<SharedAuditRing>(slot.acquire(0)), ring);
    EXPECT_EQ(ring->capacity(), 2u);
}

TEST(AuditRingSlotTest, ConcurrentFirstAcquiresCreateOneRing) {
    constexpr int kThreads = 8;
    // The race is repeated 20 times so that many thread interleavings get tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        AuditRingSlot slot;
        // The vector is sized in advance, so each thread writes only its own element and needs no
        // lock.
        std::vector<SharedAuditRing> rings(kThreads);
        std::atomic<bool> go{false};
        {
            const Watchdog watchdog(30s, "concurrent ring creation");
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    while (!go.load()) std::this_thread::yield();
                    // Each thread asks for a different capacity, 100 + t, so the ring's capacity
                    // shows which caller created it.
                    rings[t] = std::get<SharedAuditRing>(slot.acquire(100 + t));
                });
            }
            go = true;
            for (std::thread& thread : threads) thread.join();
        }
        for (int t = 1; t < kThreads; ++t) ASSERT_EQ(rings[t], rings[0]);
        // Whichever thread won, the capacity is between 100 and 107.
        EXPECT_GE(rings[0]->capacity(), 100u);
        EXPECT_LT(rings[0]->capacity(), 100u + kThreads);
    }
}

TEST(AuditRingSlotTest, TheProcessRingIsOneRing) {
    const SharedAuditRing ring = std::get<SharedAuditRing>(acquire_process_audit_ring(kDefaultAuditRingCapacity));
    EXPECT_EQ(ring->capacity(), kDefaultAuditRingCapacity);
    // The process ring already exists here, so 0 is accepted and 7 is ignored.
    EXPECT_EQ(std::get<SharedAuditRing>(acquire_process_audit_ring(0)), ring);
    EXPECT_EQ(std::get<SharedAuditRing>(acquire_process_audit_ring(7)), ring);
}

// ---- counting and escalation ---------------------------------------------------------------

struct FailCall {
    // An unset field is passed on as nullopt, so the recipe's own level or threshold_max applies
    // to that call.
    std::optional<AuditLevel> level;
    std::optional<std::uint32_t> threshold_max;
};

Outcomes fail_many(AuditSystem& system, const std::string& key, const std::vector<FailCall>& calls) {
    Outcomes outcomes;
    // Outcomes are collected in call order, so each one lines up with the expected list.
    for (const FailCall& call : calls) outcomes.push_back(system.log_fail(key, call.level, call.threshold_max));
    return outcomes;
}

// n calls that set nothing, so the recipe alone decides each outcome.
std::vector<FailCall> plain_calls(int n) { return std::vector<FailCall>(n); }

TEST(AuditEscalation, DefaultRecipeBlocksTheFourthFailureAndLogsEveryOne) {
    AuditSystem system(AuditRecipe{}, ring_of(100));
    // Counts 1 to 3 stay within threshold_max 3; count 4 exceeds it and blocks, and count 5 is
    // still blocked.
    EXPECT_EQ(fail_many(system, "k", plain_calls(5)),
              (Outcomes{AuditCounted{}, AuditCounted{}, AuditCounted{}, block("k", 3), block("k", 3)}));
    EXPECT_EQ(system.get_count("k"), 5u);
    // Every failure pushes "Fail #n" with its new count, blocked or not.
    EXPECT_EQ(messages(system.get_logs()), (Texts{"Fail #1", "Fail #2", "Fail #3", "Fail #4", "Fail #5"}));
    for (const AuditLogEntry& entry : system.get_logs()) EXPECT_EQ(entry.key, "k");
}

TEST(AuditEscalation, Table) {
    using enum AuditLevel;
    struct Case {
        const char* what;
        AuditRecipe recipe;
        std::vector<FailCall> calls;
        Outcomes expected;
    };
    const AuditStop stop{.message = "Audit Stop: k triggered immediate halt"};
    const AuditAbort abort{.message = "Audit Abort: k operation cancelled"};
    // Read together, the cases give these rules. A warning comes when threshold_min is at least 1
    // and threshold_min <= count <= threshold_max. A block comes once count exceeds threshold_max.
    // A call's own level and threshold_max replace the recipe's for that call only. For example,
    // min 2 and max 3 give Counted, warn(2,3), warn(3,3), block over counts 1 to 4.
    const Case cases[] = {
        {"warnings from threshold_min up to threshold_max",
         {.threshold_min = 2},
         plain_calls(4),
         {AuditCounted{}, warn(2, 3), warn(3, 3), block("k", 3)}},
        {"threshold_min 1 warns from the first failure", {.threshold_min = 1}, plain_calls(2), {warn(1, 3), warn(2, 3)}},
        {"threshold_min 0 never warns",
         {.threshold_max = 5, .threshold_min = 0},
         plain_calls(6),
         {AuditCounted{}, AuditCounted{}, AuditCounted{}, AuditCounted{}, AuditCounted{}, block("k", 5)}},
        {"threshold_min above threshold_max never warns",
         {.threshold_min = 5},
         plain_calls(5),
         {AuditCounted{}, AuditCounted{}, AuditCounted{}, block("k", 3), block("k", 3)}},
        {"threshold_min equal to threshold_max warns once",
         {.threshold_min = 3},
         plain_calls(4),
         {AuditCounted{}, AuditCounted{}, warn(3, 3), block("k", 3)}},
        {"Stop halts every failure", {.level = Stop}, plain_calls(2), {stop, stop}},
        {"Abort cancels every failure", {.level = Abort}, plain_calls(2), {abort, abort}},
        {"Count only counts",
         {.level = Count, .threshold_max = 0, .threshold_min = 1},
         plain_calls(3),
         {AuditCounted{}, AuditCounted{}, AuditCounted{}}},
        {"a call's level replaces the recipe's",
         {.level = Count},
         {{.level = Stop}, {.level = Abort}, {.level = Block, .threshold_max = 2}, {}},
         {stop, abort, block("k", 2), AuditCounted{}}},
        {"a call's Count never escalates",
         {},
         {{}, {}, {}, {.level = Count}, {.level = Count}},
         {AuditCounted{}, AuditCounted{}, AuditCounted{}, AuditCounted{}, AuditCounted{}}},
        {"threshold_max 0 blocks the first failure", {}, {{.threshold_max = 0}}, {block("k", 0)}},
        {"a call's threshold_max is what the texts name",
         {.threshold_min = 1},
         {{.threshold_max = 10}, {.threshold_max = 1}, {}},
         {warn(1, 10), block("k", 1), warn(3, 3)}},
        {"Block on a Stop recipe follows the thresholds",
         {.level = Stop, .threshold_min = 1},
         {{.level = Block, .threshold_max = 1}, {.level = Block, .threshold_max = 1}},
         {warn(1, 1), block("k", 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AuditSystem system(c.recipe, ring_of(100));
        EXPECT_EQ(fail_many(system, "k", c.calls), c.expected);
        // The count rises by one on every call whatever the outcome, so it ends equal to the
        // number of calls.
        EXPECT_EQ(system.get_count("k"), c.calls.size()) << "every failure is counted, escalated or not";
        // No case calls record_warning, so the ring holds exactly one Fail entry per call.
        EXPECT_EQ(system.get_count_all(), c.calls.size()) << "only the Fail entries are pushed by log_fail";
    }
}

TEST(AuditEscalation, TextsKeepTheKeyAsGiven) {
    const std::string key("a\0b", 3);
    AuditSystem system(AuditRecipe{.level = AuditLevel::Stop}, ring_of(10));
    // The key's NUL byte stays inside the Stop text, as it does in the Abort and Block texts that
    // follow.
    EXPECT_EQ(system.log_fail(key), AuditFailOutcome(AuditStop{.message = "Audit Stop: " + key + " triggered immediate halt"}));
    EXPECT_EQ(system.log_fail(key, AuditLevel::Abort),
              AuditFailOutcome(AuditAbort{.message = "Audit Abort: " + key + " operation cancelled"}));
    EXPECT_EQ(system.log_fail(key, AuditLevel::Block, 1), AuditFailOutcome(block(key, 1)));
    EXPECT_EQ(system.get_count(key), 3u);
    // "a" is a different key from "a\0b", so the count is not cut at the NUL.
    EXPECT_EQ(system.get_count("a"), 0u);
    EXPECT_EQ(system.get_logs().at(0).key, key);
}

TEST(AuditEscalation, TheWarnEntryIsPushedOnlyWhenTheWarningWasIssued) {
    AuditSystem system(AuditRecipe{.threshold_min = 2}, ring_of(100));
    system.log_fail("k");
    const auto second = system.log_fail("k");
    ASSERT_EQ(second, AuditFailOutcome(warn(2, 3)));
    // log_fail only returns the warning, and the second call pushes just its "Fail #2" entry.
    EXPECT_EQ(messages(system.get_logs()), (Texts{"Fail #1", "Fail #2"})) << "a warning turned into an error logs nothing";

    // The third failure yields warn(3, 3); record_warning pushes its log_message after "Fail #3"
    // and leaves the count at 3.
    system.record_warning("k", std::get<AuditWarn>(system.log_fail("k")));
    EXPECT_EQ(messages(system.get_logs()), (Texts{"Fail #1", "Fail #2", "Fail #3", "WARN: Approaching threshold (3/3)"}));
    EXPECT_EQ(system.get_count("k"), 3u);
}

// Starts a key's count wherever a test needs it, without four billion calls.
class PresetAuditSystem : public AuditSystem {
public:
    using AuditSystem::AuditSystem;
    // counters_ is reachable only from a subclass; writing it directly puts a key at any count.
    void preset(const std::string& key, std::uint32_t count) { counters_[key] = count; }
};

TEST(AuditEscalation, CountsStopAtTheTopInsteadOfWrapping) {
    PresetAuditSystem system(AuditRecipe{.level = AuditLevel::Count}, ring_of(10));
    system.preset("k", kMaxCount - 1);
    // kMaxCount - 1 plus one reaches the top, and the next failure leaves it there instead of
    // wrapping to 0.
    system.log_fail("k");
    EXPECT_EQ(system.get_count("k"), kMaxCount);
    system.log_fail("k");
    EXPECT_EQ(system.get_count("k"), kMaxCount);
    // Both entries carry the saturated count, 4294967295.
    EXPECT_EQ(messages(system.get_logs()), (Texts{"Fail #4294967295", "Fail #4294967295"}));

    // A Block call on the Count recipe compares the saturated count with the call's threshold:
    // kMaxCount does not exceed kMaxCount, so it stays Counted.
    EXPECT_EQ(system.log_fail("k", AuditLevel::Block, kMaxCount), AuditFailOutcome(AuditCounted{}))
        << "a saturated count never exceeds the largest threshold";
    EXPECT_EQ(system.log_fail("k", AuditLevel::Block, kMaxCount - 1), AuditFailOutcome(block("k", kMaxCount - 1)))
        << "nor does it fall back below a smaller one";
}

// ---- successes, plain events, sharing ------------------------------------------------------

TEST(AuditSuccess, ResetsOnlyWhenTheRecipeSaysAndIsAlwaysLogged) {
    struct Case {
        bool reset_on_success;
        std::uint32_t count_after;
        AuditFailOutcome next_failure;
    };
    // With a reset, the count drops to 0 and the next failure is count 1, which is only counted.
    // Without one, the count stays 4 and the next failure is the fifth, which blocks.
    for (const Case& c : {Case{true, 0, AuditCounted{}}, Case{false, 4, block("k", 3)}}) {
        SCOPED_TRACE(c.reset_on_success ? "resetting" : "not resetting");
        AuditSystem system(AuditRecipe{.reset_on_success = c.reset_on_success}, ring_of(100));
        fail_many(system, "k", plain_calls(4));
        system.log_success("k");
        EXPECT_EQ(system.get_count("k"), c.count_after);
        EXPECT_EQ(system.log_fail("k"), c.next_failure) << "a blocked key stays blocked until a resetting success";
        // Entry 4 follows "Fail #1" to "Fail #4" in both cases, so the success is logged either
        // way.
        EXPECT_EQ(messages(system.get_logs()).at(4), "Success");
    }
}

TEST(AuditSuccess, SuccessOfAnUnknownKeyLogsAndCountsNothing) {
    AuditSystem system(AuditRecipe{}, ring_of(10));
    system.log_success("new");
    // A success on a key never seen adds no counter entry, yet it still pushes "Success", so the
    // total is 1.
    EXPECT_EQ(system.get_count("new"), 0u);
    EXPECT_EQ(messages(system.get_logs()), (Texts{"Success"}));
    EXPECT_EQ(system.get_count_all(), 1u);
}

TEST(AuditLogEvents, MessagesGoInUnchangedAndCountNothing) {
    AuditSystem system(AuditRecipe{}, ring_of(10));
    const std::string with_nul("x\0y", 3);
    // log pushes the message exactly as given, including an empty one and one with a NUL, under
    // the key "ops", and touches no counter.
    for (const std::string& message : {std::string("deployed"), std::string(), with_nul}) system.log("ops", message);
    EXPECT_EQ(messages(system.get_logs()), (Texts{"deployed", "", with_nul}));
    EXPECT_EQ(system.get_count("ops"), 0u);
    EXPECT_EQ(system.get_count_all(), 3u);
    EXPECT_EQ(system.ring_buffer_len(), 3u);
}

TEST(AuditSharing, SystemsCountApartButShareOneRing) {
    // Capacity 3 against four pushes, so the oldest entry gets dropped.
    const SharedAuditRing ring = ring_of(3);
    AuditSystem first(AuditRecipe{.level = AuditLevel::Count}, ring);
    AuditSystem second(AuditRecipe{.level = AuditLevel::Count}, ring);
    first.log_fail("k");
    second.log_fail("k");
    first.log_fail("k");
    second.log("k", "note");

    // Counters belong to each system: first failed twice and second once under the same key.
    EXPECT_EQ(first.get_count("k"), 2u);
    EXPECT_EQ(second.get_count("k"), 1u);
    // The dropped entry is first's "Fail #1"; the second "Fail #1" here is second's.
    EXPECT_EQ(messages(first.get_logs()), (Texts{"Fail #1", "Fail #2", "note"}));
    EXPECT_EQ(second.get_logs(), first.get_logs());
    // get_count_all reads the ring's total of pushes, including the one already dropped, so both
    // systems report 4, while ring_buffer_len reports the 3 kept.
    EXPECT_EQ(first.get_count_all(), 4u);
    EXPECT_EQ(second.get_count_all(), 4u);
    EXPECT_EQ(first.ring_buffer_len(), 3u);
}

TEST(AuditSharing, ARecipeIsCopiedAtConstruction) {
    AuditRecipe recipe{.level = AuditLevel::Count};
    AuditSystem system(recipe, ring_of(10));
    // The system kept its own copy, so changing the caller's recipe afterwards has no effect.
    recipe.level = AuditLevel::Stop;
    EXPECT_EQ(system.log_fail("k"), AuditFailOutcome(AuditCounted{}));
    EXPECT_EQ(system.recipe(), (AuditRecipe{.level = AuditLevel::Count}));
}

// Building a system without a ring throws Fault.
TEST(AuditSharing, ASystemNeedsARing) { EXPECT_THROW(AuditSystem(AuditRecipe{}, nullptr), Fault); }

// ---- threads ---------------------------------------------------------------------------------

// Writers log failures under keys of their own into one ring while a reader takes snapshots.
// Nothing may be lost from the total, a snapshot never exceeds the capacity, and within every
// snapshot each key's entries keep the order in which its writer pushed them.
TEST(AuditConcurrency, ConcurrentPushesKeepTotalsBoundsAndPerWriterOrder) {
    constexpr int kWriters = 8;
    constexpr std::uint32_t kFailuresEach = 2000;
    constexpr std::uint64_t kCapacity = 1000;
    // Built without a clock argument, this ring uses its default clock.
    const SharedAuditRing ring = std::make_shared<AuditRing>(kCapacity);
    std::vector<std::unique_ptr<AuditSystem>> systems;
    for (int w = 0; w < kWriters; ++w) {
        // Count recipes never escalate, so each log_fail pushes exactly one entry and the total is
        // predictable.
        systems.push_back(std::make_unique<AuditSystem>(AuditRecipe{.level = AuditLevel::Count}, ring));
    }

    // Parses the writer from the key "w<n>" and the count from "Fail #<n>", since "Fail #" is 6
    // bytes. Each writer's counts must rise strictly; last starts at 0 because counts start at 1.
    const auto in_writer_order = [](const std::vector<AuditLogEntry>& entries) {
        std::vector<long> last(kWriters, 0);
        for (const AuditLogEntry& entry : entries) {
            const int writer = std::stoi(entry.key.substr(1));
            const long count = std::stol(entry.message.substr(6));  // "Fail #n"
            if (count <= last[writer]) return false;
            last[writer] = count;
        }
        return true;
    };

    std::atomic<bool> writers_done{false};
    std::atomic<bool> reader_saw_fault{false};
    {
        const Watchdog watchdog(60s, "concurrent audit pushes");
        std::thread reader([&] {
            while (!writers_done.load()) {
                const auto entries = ring->snapshot();
                // The reader only sets a flag, and the main thread checks it after the join.
                if (entries.size() > kCapacity || !in_writer_order(entries)) reader_saw_fault = true;
            }
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                const std::string key = "w" + std::to_string(w);
                for (std::uint32_t i = 0; i < kFailuresEach; ++i) systems[w]->log_fail(key);
            });
        }
        for (std::thread& writer : writers) writer.join();
        // The flag is set after every writer is joined, so the reader keeps taking snapshots for
        // the whole run.
        writers_done = true;
        reader.join();
    }

    EXPECT_FALSE(reader_saw_fault);
    // 8 writers times 2000 failures is 16000 pushes, and none may be lost.
    EXPECT_EQ(ring->total(), std::uint64_t{kWriters} * kFailuresEach);
    EXPECT_EQ(ring->size(), kCapacity);
    // 16000 % 1000 = 0, so the head ends back at slot 0.
    EXPECT_EQ(ring->head(), (std::uint64_t{kWriters} * kFailuresEach) % kCapacity);
    const auto entries = ring->snapshot();
    EXPECT_TRUE(in_writer_order(entries));
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(systems[w]->get_count("w" + std::to_string(w)), kFailuresEach);
    // The last push of the process is the newest entry: some writer's final failure.
    EXPECT_EQ(entries.back().message, "Fail #" + std::to_string(kFailuresEach));
}

}  // namespace
}  // namespace zelvo
