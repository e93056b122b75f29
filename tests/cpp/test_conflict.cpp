// Tests of the conflict manager core: back-off, jitter, priority, poisoning, threads.
#include "base/fault.hpp"
#include "conflict/conflict_core.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelvo {
namespace {

// Used as a base to reach the saturating end of the wait arithmetic.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const double kJustBelowOne = std::nextafter(1.0, 0.0);  // 1 - 2^-53
// The largest double below 1.2, the open top of the jitter range that the default source is
// checked against below.
const double kJustBelowHigh = std::nextafter(1.2, 0.0);

// Hands out the given jitters in turn (the last one repeats) and counts draws,
// so waits can be checked exactly and the draw rule observed.
class ScriptedJitter {
public:
    explicit ScriptedJitter(std::vector<double> values) : values_(std::move(values)) {}
    // The returned lambda captures this, so the ScriptedJitter must outlive every manager holding
    // the source. values must be non-empty; once draws_ passes the end, the index stays on the
    // last value.
    JitterSource source() {
        return [this] { return values_[std::min(draws_++, values_.size() - 1)]; };
    }
    // Counts every call, including those that repeat the last value.
    std::size_t draws() const { return draws_; }

private:
    std::vector<double> values_;
    std::size_t draws_ = 0;
};

// Reports `conflicts` conflicts in a row for one key and collects the waits; every answer in these
// tests is expected to say retry.
std::vector<std::uint64_t> waits_of(ConflictManager& manager, std::string_view key, int conflicts) {
    std::vector<std::uint64_t> waits;
    for (int i = 0; i < conflicts; ++i) {
        const RetryDecision decision = manager.report_conflict(key);
        EXPECT_TRUE(decision.should_retry);
        waits.push_back(decision.wait_ms);
    }
    return waits;
}

// ---- back-off arithmetic ---------------------------------------------------

TEST(ConflictBackoff, WaitTable) {
    struct Case {
        const char* what;
        std::uint64_t base;
        std::uint32_t prior;
        double jitter;
        std::uint64_t expected;
    };
    // backoff_wait_ms multiplies base by 2 to the power min(prior, 10) and by the jitter,
    // truncates, and saturates at kMax. Base 2, prior 4, jitter 1 gives 2 × 16 = 32. Base 3 with
    // prior 0xFFFFFFFF shifts only ten times: 3 × 1024 = 3072. Base 2 with jitter 0.8 gives 1.6,
    // truncated to 1.
    const Case cases[] = {
        {"first conflict is the base", 2, 0, 1.0, 2},
        {"fifth conflict doubles four times", 2, 4, 1.0, 32},
        {"low jitter truncates toward zero", 2, 0, 0.8, 1},
        {"high jitter truncates toward zero", 2, 0, kJustBelowHigh, 2},
        {"zero base stays zero", 0, 7, 1.19, 0},
        {"shift stops at ten", 1, 10, 1.0, 1024},
        {"shift stays at ten", 1, 11, 1.0, 1024},
        {"shift stays at ten for any count", 3, 0xFFFFFFFFu, 1.0, 3072},
        {"largest base, jitter one, saturates", kMax, 0, 1.0, kMax},
        {"largest base, high jitter, saturates", kMax, 0, kJustBelowHigh, kMax},
        // 2^64 * (1 - 2^-53) is exact in double.
        {"largest base, jitter below one, is smaller", kMax, 0, kJustBelowOne, 18446744073709549568u},
        // round(0.8 * 2^53) * 2^11
        {"largest base, lowest jitter", kMax, 0, 0.8, 14757395258967642112u},
        // A wrapping shift would give 0 here and 0 below.
        {"top bit shifted out saturates", std::uint64_t{1} << 63, 1, 1.0, kMax},
        {"exactly 2^64 after the shift saturates", std::uint64_t{1} << 54, 10, 1.0, kMax},
        {"largest shift that still fits", std::uint64_t{1} << 53, 10, 1.0, std::uint64_t{1} << 63},
        {"large base and large count saturate", std::uint64_t{1} << 60, 1000, kJustBelowOne, 18446744073709549568u},
    };
    for (const Case& c : cases) {
        // Names the case in any failure from the comparison below.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(backoff_wait_ms(c.base, c.prior, c.jitter), c.expected);
    }
}

// ---- the OS-seeded jitter --------------------------------------------------

TEST(ConflictDefaultJitter, StaysInHalfOpenRangeAndSpansIt) {
    // Both start outside the range so the first draw replaces both.
    double lowest = 2.0;
    double highest = 0.0;
    // Every one of 100000 draws must lie in [0.8, 1.2), and the extremes must come within 0.01 of
    // both ends, which a source stuck in a narrow band would fail.
    for (int i = 0; i < 100000; ++i) {
        const double jitter = os_seeded_jitter();
        ASSERT_GE(jitter, 0.8);
        ASSERT_LT(jitter, 1.2);
        lowest = std::min(lowest, jitter);
        highest = std::max(highest, jitter);
    }
    EXPECT_LT(lowest, 0.81);
    EXPECT_GT(highest, 1.19);
}

TEST(ConflictDefaultJitter, ThreadsDrawIndependentStreams) {
    // Four draws from whichever thread calls it.
    const auto draw_four = [] {
        std::array<double, 4> draws{};
        for (double& d : draws) d = os_seeded_jitter();
        return draws;
    };
    std::array<double, 4> first{};
    std::array<double, 4> second{};
    // Each thread is joined before the next starts, so the two never run together; the arrays are
    // written through the by-reference capture.
    std::thread([&] { first = draw_four(); }).join();
    std::thread([&] { second = draw_four(); }).join();
    // The same four values in both arrays would mean the second thread replayed the first one's
    // sequence.
    EXPECT_NE(first, second);
}

TEST(ConflictDefaultJitter, ForkedChildDoesNotReplayTheParentsSequence) {
    os_seeded_jitter();  // make sure this thread's generator is seeded before the fork
    // Carries the child's one draw to the parent as the raw bytes of a double.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // In the child: one draw, written to the pipe, then _exit, which skips the atexit handlers and
    // stdio flushing that the child inherited from the parent's test process.
    if (child == 0) {
        const double drawn = os_seeded_jitter();
        const bool sent = write(pipe_ends[1], &drawn, sizeof drawn) == sizeof drawn;
        _exit(sent ? 0 : 1);
    }
    // The parent closes its copy of the write end so that read returns end-of-file instead of
    // blocking if the child exits without writing.
    close(pipe_ends[1]);
    const double in_parent = os_seeded_jitter();
    double in_child = 0.0;
    const ssize_t got = read(pipe_ends[0], &in_child, sizeof in_child);
    close(pipe_ends[0]);
    int status = 0;
    // The child is reaped before the checks on what was read, so a failing ASSERT does not leave
    // it unreaped.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof in_child));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A child that kept the parent's generator state would draw the same value as the parent's
    // next draw.
    EXPECT_NE(in_parent, in_child);
}

TEST(ConflictDefaultJitter, EngineSettingsGiveTheDocumentedWaitRanges) {
    struct Range {
        std::uint64_t low, high;
    };
    // With base 2 and jitter in [0.8, 1.2), conflict n waits 2 × 2^(n-1) × jitter, truncated. The
    // first lies in [1.6, 2.4), so 1 or 2; the fifth lies in [25.6, 38.4), so 25 to 38. The sixth
    // and seventh pass five retries and are answered 1 as the priority holder.
    const Range ranges[] = {{1, 2}, {3, 4}, {6, 9}, {12, 19}, {25, 38}, {1, 1}, {1, 1}};
    // An empty source falls back to the default one.
    ConflictManager manager(5, 2, JitterSource{});
    for (int round = 0; round < 200; ++round) {
        const std::string key = "writer-" + std::to_string(round);
        for (const Range& range : ranges) {
            const std::uint64_t wait = manager.report_conflict(key).wait_ms;
            ASSERT_GE(wait, range.low);
            ASSERT_LE(wait, range.high);
        }
        // The holder's success frees priority and resets its count, so the next round's fresh key
        // backs off from the base again.
        manager.report_success(key);
    }
}

// ---- decisions and priority (jitter fixed at 1, so waits are exact) ------

class ConflictManagerTest : public ::testing::Test {
protected:
    // One scripted value that repeats, so every back-off wait is exactly base × 2^n.
    ScriptedJitter jitter{{1.0}};
    ConflictManager make(std::uint32_t max_retries, std::uint64_t base) {
        // The source points at the fixture's jitter, which lives for the whole test.
        return ConflictManager(max_retries, base, jitter.source());
    }
};

// With five retries and base 2, conflicts one to five wait 2, 4, 8, 16 and 32 and count 1 to 5.
// The sixth reaches the limit: A takes priority and from then on is answered with a 1 ms wait.
TEST_F(ConflictManagerTest, KeyThatKeepsLosingBacksOffThenTakesPriority) {
    ConflictManager manager = make(5, 2);
    const std::vector<std::uint64_t> expected_waits{2, 4, 8, 16, 32};
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(manager.report_conflict("A"), (RetryDecision{true, expected_waits[i]}));
        EXPECT_EQ(manager.get_failure_count("A"), i + 1);
        // is_blocked(std::nullopt) turns true only once some key holds priority, as the later
        // tests show.
        EXPECT_FALSE(manager.is_blocked(std::nullopt)) << "no priority while backing off";
    }
    EXPECT_EQ(waits_of(manager, "A", 3), (std::vector<std::uint64_t>{1, 1, 1}));
    EXPECT_EQ(manager.get_failure_count("A"), 5u) << "holder's count stays at max_retries";
    EXPECT_TRUE(manager.is_blocked("B"));
}

TEST_F(ConflictManagerTest, WhilePriorityIsHeldOthersWaitFiftyWithoutCounting) {
    // With one retry, B's first conflict uses its only back-off. A's second conflict passes the
    // limit and makes A the holder.
    ConflictManager manager = make(1, 2);
    manager.report_conflict("B");
    manager.report_conflict("A");
    manager.report_conflict("A");  // A takes priority

    EXPECT_FALSE(manager.is_blocked("A"));
    EXPECT_TRUE(manager.is_blocked("B"));
    EXPECT_TRUE(manager.is_blocked("a")) << "names compare case-sensitively";
    EXPECT_TRUE(manager.is_blocked(std::nullopt));
    // Non-holders get a fixed 50 ms and their counts do not grow: B stays at 1, and C, never
    // counted, stays at 0.
    EXPECT_EQ(waits_of(manager, "B", 3), (std::vector<std::uint64_t>{50, 50, 50}));
    EXPECT_EQ(manager.get_failure_count("B"), 1u);
    EXPECT_EQ(waits_of(manager, "C", 1), (std::vector<std::uint64_t>{50}));
    EXPECT_EQ(manager.get_failure_count("C"), 0u);
    EXPECT_EQ(waits_of(manager, "A", 2), (std::vector<std::uint64_t>{1, 1}));
}

TEST_F(ConflictManagerTest, HoldersSuccessFreesPriorityForAKeyThatMaxedOutMeanwhile) {
    // Same setup as above: B sits at its limit but cannot escalate while A holds.
    ConflictManager manager = make(1, 2);
    manager.report_conflict("B");  // B has used its one back-off
    manager.report_conflict("A");
    manager.report_conflict("A");  // A takes priority
    EXPECT_EQ(manager.report_conflict("B").wait_ms, 50u);

    // The holder's success resets its count to 0 and frees priority.
    manager.report_success("A");
    EXPECT_EQ(manager.get_failure_count("A"), 0u);
    EXPECT_FALSE(manager.is_blocked(std::nullopt));
    EXPECT_FALSE(manager.is_blocked("B"));

    EXPECT_EQ(manager.report_conflict("B").wait_ms, 1u) << "B escalates at its next conflict";
    // Roles are now swapped: A is blocked behind B and gets the fixed 50 ms.
    EXPECT_TRUE(manager.is_blocked("A"));
    EXPECT_EQ(manager.report_conflict("A").wait_ms, 50u);
}

TEST_F(ConflictManagerTest, SuccessOfAStrangerOrNonHolderTouchesNothingElse) {
    ConflictManager manager = make(1, 2);
    manager.report_conflict("B");
    manager.report_conflict("A");
    manager.report_conflict("A");  // A holds priority, B's count is 1

    // Success from a key the manager has never counted changes no count and leaves A as holder.
    manager.report_success("never-conflicted");
    EXPECT_TRUE(manager.is_blocked("B"));
    EXPECT_EQ(manager.get_failure_count("A"), 1u);
    EXPECT_EQ(manager.get_failure_count("B"), 1u);

    // A non-holder's success resets only its own count; A keeps priority and B still gets 50 ms.
    manager.report_success("B");
    EXPECT_EQ(manager.get_failure_count("B"), 0u);
    EXPECT_FALSE(manager.is_blocked("A")) << "A still holds priority";
    EXPECT_TRUE(manager.is_blocked("B"));
    EXPECT_EQ(manager.report_conflict("B").wait_ms, 50u);
}

TEST_F(ConflictManagerTest, SuccessAfterBackingOffStartsOver) {
    // Base 3 doubles to 3, 6 and 12; success resets the count, so the next conflict starts over at
    // 3.
    ConflictManager manager = make(5, 3);
    EXPECT_EQ(waits_of(manager, "A", 3), (std::vector<std::uint64_t>{3, 6, 12}));
    manager.report_success("A");
    EXPECT_EQ(manager.get_failure_count("A"), 0u);
    EXPECT_EQ(waits_of(manager, "A", 1), (std::vector<std::uint64_t>{3}));
}

TEST_F(ConflictManagerTest, ZeroRetriesMakesTheFirstConflictTheHolder) {
    // With zero retries the first conflict takes priority at once: wait 1, count 0, and no jitter
    // drawn, since no back-off wait is computed.
    ConflictManager manager = make(0, 2);
    EXPECT_EQ(manager.report_conflict("A"), (RetryDecision{true, 1}));
    EXPECT_EQ(manager.get_failure_count("A"), 0u);
    EXPECT_TRUE(manager.is_blocked("B"));
    EXPECT_EQ(jitter.draws(), 0u);
}

TEST_F(ConflictManagerTest, ZeroBaseAnswersZeroWaits) {
    ConflictManager manager = make(3, 0);
    // Base 0 gives 0 for each of the three back-offs; the fourth conflict makes A the holder with
    // the fixed 1.
    EXPECT_EQ(waits_of(manager, "A", 4), (std::vector<std::uint64_t>{0, 0, 0, 1}));
}

TEST_F(ConflictManagerTest, WaitStopsDoublingAfterTenConflicts) {
    // Base 1 doubles up to 1024 at the eleventh conflict, where the prior count reaches ten and
    // the shift stops. Conflicts 12 and 13 stay at 1024, and the fourteenth passes the 13 retries
    // and answers 1.
    ConflictManager manager = make(13, 1);
    const std::vector<std::uint64_t> expected{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 1024, 1024, 1};
    EXPECT_EQ(waits_of(manager, "A", 14), expected);
}

TEST(ConflictManagerSaturation, LargestBaseSaturatesAndStaysBelowCeilingForJitterBelowOne) {
    // The three draws give the three waits in order. Jitter 1 saturates; 1 - 2^-53 gives the exact
    // 2^64 × (1 - 2^-53); just below 1.2 saturates again.
    ScriptedJitter jitter{{1.0, kJustBelowOne, kJustBelowHigh}};
    ConflictManager manager(5, kMax, jitter.source());
    EXPECT_EQ(waits_of(manager, "A", 3), (std::vector<std::uint64_t>{kMax, 18446744073709549568u, kMax}));
}

TEST_F(ConflictManagerTest, JitterIsDrawnOncePerBackoffAnswerOnly) {
    // With two retries, the first two conflicts draw once each. A's third and later conflicts
    // answer as holder and B's answers are the fixed 50 ms, and none of these draws.
    ConflictManager manager = make(2, 2);
    waits_of(manager, "A", 2);
    EXPECT_EQ(jitter.draws(), 2u);
    waits_of(manager, "A", 3);  // holder answers
    waits_of(manager, "B", 3);  // fixed 50 ms answers
    EXPECT_EQ(jitter.draws(), 2u);
}

TEST_F(ConflictManagerTest, KeysCompareByteForByte) {
    ConflictManager manager = make(5, 2);
    // The three-argument constructor keeps the NUL byte and the x after it, which a plain literal
    // would cut off.
    const std::string with_nul("A\0x", 3);
    // These make four distinct keys: the NUL does not shorten "A\0x" to "A", and case and a
    // trailing blank also make different keys.
    manager.report_conflict("A");
    manager.report_conflict(with_nul);
    manager.report_conflict(with_nul);
    EXPECT_EQ(manager.get_failure_count("A"), 1u);
    EXPECT_EQ(manager.get_failure_count(with_nul), 2u);
    EXPECT_EQ(manager.get_failure_count("a"), 0u);
    EXPECT_EQ(manager.get_failure_count("A "), 0u);
}

// ---- poisoning -------------------------------------------------------------

struct JitterFault : zelvo::Fault {
    JitterFault() : zelvo::Fault("jitter source failed") {}
};

TEST(ConflictPoisoning, FaultWhileBothLocksHeldPoisonsBoth) {
    // The jitter source throws on the first back-off answer, which the test name places while both
    // of the manager's locks are held.
    ConflictManager manager(5, 2, []() -> double { throw JitterFault(); });
    EXPECT_THROW(manager.report_conflict("A"), JitterFault);

    // Runs operation and expects PoisonedLock with a message naming the lock in quotes as
    // 'ConflictManager.<name>'. Returning normally is a failure, and any other exception escapes.
    const auto expect_poisoned = [](auto&& operation, const std::string& lock_name) {
        try {
            operation();
            ADD_FAILURE() << "expected a poisoned " << lock_name;
        } catch (const PoisonedLock& fault) {
            EXPECT_NE(std::string(fault.what()).find("'ConflictManager." + lock_name + "'"), std::string::npos) << fault.what();
        }
    };
    // Count reads and writes are expected to name the failure_counts lock; is_blocked names
    // priority_holder.
    expect_poisoned([&] { manager.get_failure_count("A"); }, "failure_counts");
    expect_poisoned([&] { manager.report_conflict("B"); }, "failure_counts");
    expect_poisoned([&] { manager.report_success("A"); }, "failure_counts");
    expect_poisoned([&] { manager.is_blocked("A"); }, "priority_holder");
}

TEST(ConflictPoisoning, ManagersDoNotShareLocks) {
    // The broken manager's poisoned locks must not affect the healthy one, built with the default
    // jitter source.
    ConflictManager broken(5, 2, []() -> double { throw JitterFault(); });
    ConflictManager healthy(5, 2);
    EXPECT_THROW(broken.report_conflict("A"), JitterFault);
    EXPECT_NO_THROW(healthy.report_conflict("A"));
    EXPECT_EQ(healthy.get_failure_count("A"), 1u);
}

// ---- repr ------------------------------------------------------------------

TEST(ConflictRepr, Table) {
    struct Case {
        RetryDecision decision;
        const char* expected;
    };
    // The wait prints as the full unsigned decimal, up to kMax, followed by ms.
    const Case cases[] = {
        {{true, 50}, "RetryDecision(retry=true, wait=50ms)"},
        {{true, 12}, "RetryDecision(retry=true, wait=12ms)"},
        {{false, 0}, "RetryDecision(retry=false, wait=0ms)"},
        {{true, kMax}, "RetryDecision(retry=true, wait=18446744073709551615ms)"},
    };
    for (const Case& c : cases) EXPECT_EQ(retry_decision_repr(c.decision), c.expected);
}

// ---- threads ---------------------------------------------------------------

// Every thread loses repeatedly under its own key while readers poll: exactly
// one key may ever be told it holds priority, and nobody's count overshoots.
TEST(ConflictConcurrency, ConcurrentReportsElectExactlyOneHolder) {
    constexpr int kWriters = 8;
    constexpr int kConflictsEach = 200;
    constexpr std::uint32_t kMaxRetries = 3;
    // Jitter fixed at 1 and base 100 make the three back-off waits exactly 100, 200 and 400. Any
    // value other than these, 50 and 1 is wrong.
    ConflictManager manager(kMaxRetries, 100, [] { return 1.0; });

    std::atomic<bool> writers_done{false};
    // Each writer touches only its own element, so no element is shared between threads.
    std::vector<int> holder_answers(kWriters, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const std::string key = "writer-" + std::to_string(w);
            for (int i = 0; i < kConflictsEach; ++i) {
                const std::uint64_t wait = manager.report_conflict(key).wait_ms;
                const bool allowed = wait == 100 || wait == 200 || wait == 400 || wait == 50 || wait == 1;
                EXPECT_TRUE(allowed) << wait;
                if (wait == 1) ++holder_answers[w];
            }
        });
    }
    // Polls the read paths while the writers report, and stops only after they have all been
    // joined.
    std::thread reader([&] {
        while (!writers_done.load()) {
            manager.is_blocked(std::nullopt);
            manager.get_failure_count("writer-0");
        }
    });
    for (auto& thread : threads) thread.join();
    writers_done = true;
    reader.join();

    const auto holders = std::count_if(holder_answers.begin(), holder_answers.end(), [](int answers) { return answers > 0; });
    ASSERT_EQ(holders, 1);
    const int holder = static_cast<int>(std::find_if(holder_answers.begin(), holder_answers.end(), [](int a) { return a > 0; }) -
                                        holder_answers.begin());
    // Nothing releases priority here, so the holder's 200 conflicts are three back-offs followed
    // by 197 holder answers. A 50 ms answer before winning would need a second holder.
    EXPECT_EQ(holder_answers[holder], kConflictsEach - static_cast<int>(kMaxRetries));
    for (int w = 0; w < kWriters; ++w) {
        const std::string key = "writer-" + std::to_string(w);
        EXPECT_LE(manager.get_failure_count(key), kMaxRetries);
        // Every other writer stays blocked behind the one holder.
        EXPECT_EQ(manager.is_blocked(key), w != holder);
    }
}

}  // namespace
}  // namespace zelvo
