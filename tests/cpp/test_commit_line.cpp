// The commit line over plain thread ids: who may install, the order of the places, and the waits.
#include "engine/commit_line.hpp"

#include "watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using Place = CommitLine::Place;
using Clock = CommitLine::Clock;

// A line whose front is never overdue while a test runs, for the tests of its order.
CommitLine::Patience endless() { return {.factor = 1, .floor = std::chrono::hours(1)}; }

// Ids of distinct threads that stand for threads of the interpreter. They run until the test
// ends: the id of a thread that was joined may be given to the next one.
class Threads {
public:
    explicit Threads(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([ended = ended_seen_] { ended.wait(); });
            ids.push_back(threads_.back().get_id());
        }
    }
    ~Threads() {
        ended_.set_value();
        for (std::thread& thread : threads_) thread.join();
    }

    std::vector<std::thread::id> ids;

private:
    std::promise<void> ended_;
    std::shared_future<void> ended_seen_ = ended_.get_future().share();
    std::vector<std::thread> threads_;
};

// Two threads' commits in line: one that lost and holds the front, one waiting behind it.
struct FrontAndWaiting {
    explicit FrontAndWaiting(CommitLine& line) : front(line, threads.ids[0]), waiting(line, threads.ids[1]) {
        front.lost();
        EXPECT_FALSE(waiting.may_install());
    }
    Threads threads{2};
    Place front, waiting;
};

TEST(CommitLine, AnEmptyLineLetsEveryCommitInstallWithoutAPlace) {
    CommitLine line;
    Place first(line), second(line);
    EXPECT_TRUE(first.may_install());
    EXPECT_TRUE(second.may_install());
    EXPECT_FALSE(first.in_line());
    EXPECT_FALSE(second.in_line());
    EXPECT_TRUE(first.wait_for_front(0ns));
    EXPECT_EQ(line.length(), 0u);
}

TEST(CommitLine, ALoserGoesFirstAndLaterCommitsQueueBehindItInOrder) {
    CommitLine line(endless());
    Threads threads(3);
    auto loser = std::make_unique<Place>(line, threads.ids[0]);
    loser->lost();
    EXPECT_TRUE(loser->may_install());
    Place second(line, threads.ids[1]), third(line, threads.ids[2]);
    EXPECT_FALSE(second.may_install());
    EXPECT_FALSE(third.may_install());
    EXPECT_TRUE(second.in_line());
    EXPECT_FALSE(second.wait_for_front(1ms));
    // A loss at the front keeps the front: the loser builds again, first.
    loser->lost();
    EXPECT_TRUE(loser->may_install());
    EXPECT_EQ(line.length(), 3u);
    loser.reset();
    EXPECT_TRUE(second.wait_for_front(0ns));
    EXPECT_TRUE(second.may_install());
    EXPECT_FALSE(third.may_install());
}

TEST(CommitLine, LeavingFromTheMiddleKeepsTheFrontAndTheOrder) {
    CommitLine line(endless());
    Threads threads(3);
    Place front(line, threads.ids[0]);
    front.lost();
    auto middle = std::make_unique<Place>(line, threads.ids[1]);
    Place last(line, threads.ids[2]);
    EXPECT_FALSE(middle->may_install());
    EXPECT_FALSE(last.may_install());
    middle.reset();  // interrupted while it waited
    EXPECT_TRUE(front.may_install());
    EXPECT_FALSE(last.may_install());
    EXPECT_EQ(line.length(), 2u);
}

// A commit made inside a commit of the same thread that is in line must not wait for it.
TEST(CommitLine, ACommitOnAThreadWithAPlaceNeverTakesOneNorWaits) {
    CommitLine line(endless());
    const FrontAndWaiting placed(line);
    for (std::thread::id thread : placed.threads.ids) {
        Place nested(line, thread);
        EXPECT_TRUE(nested.may_install());
        nested.lost();
        EXPECT_FALSE(nested.in_line());
        EXPECT_TRUE(nested.wait_for_front(0ns));
    }
    EXPECT_EQ(line.length(), 2u);
}

TEST(CommitLine, AWaiterOnAnotherThreadWakesWhenTheFrontLeaves) {
    const testing::Watchdog watchdog(30s, "a commit waiting for the front");
    CommitLine line(endless());
    Threads threads(1);
    auto front = std::make_unique<Place>(line, threads.ids[0]);
    front->lost();
    std::atomic<bool> reached{false};
    std::thread waiter([&] {
        Place place(line);
        EXPECT_FALSE(place.may_install());
        // In slices, as the module waits; far longer than the wake-up may take on a loaded machine.
        for (int slice = 0; slice < 400 && !reached; ++slice) reached = place.wait_for_front(50ms);
    });
    while (line.length() < 2) std::this_thread::sleep_for(1ms);
    front.reset();
    waiter.join();
    EXPECT_TRUE(reached);
    EXPECT_EQ(line.length(), 0u);
}

// Threads that each commit many times, losing often: every one gets through, in line order.
TEST(CommitLine, EveryCommitReachesTheFrontWithThreadsContending) {
    const testing::Watchdog watchdog(60s, "contended commits");
    constexpr int kThreads = 6;
    constexpr int kCommits = 200;
    CommitLine line(endless());
    std::mutex state_mutex;  // stands for the interpreter lock around a build and an install
    std::uint64_t state = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int n = 0; n < kCommits; ++n) {
                Place place(line);
                for (;;) {
                    if (!place.may_install()) {
                        while (!place.wait_for_front(50ms)) {}
                        continue;
                    }
                    std::uint64_t built_from;
                    {
                        std::lock_guard<std::mutex> hold(state_mutex);
                        built_from = state;
                    }
                    std::this_thread::yield();  // the validation, while which others run
                    std::lock_guard<std::mutex> hold(state_mutex);
                    if (!place.may_install()) continue;
                    if (state != built_from) {
                        place.lost();
                        continue;
                    }
                    ++state;
                    line.count_install();
                    break;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(state, std::uint64_t(kThreads * kCommits));
    EXPECT_EQ(line.installs(), std::uint64_t(kThreads * kCommits));
    EXPECT_EQ(line.length(), 0u);
}

// The front's Python code may wait for what a waiter's caller holds: the others wait for it only
// for its patience, then go on, keeping their places.
TEST(CommitLine, OthersWaitForTheFrontOnlyForItsPatience) {
    const testing::Watchdog watchdog(60s, "a wait for an overdue front");
    const auto floor = 100ms;
    CommitLine line({.factor = 4, .floor = floor});
    Threads threads(1);
    Place front(line, threads.ids[0]);
    front.begin_attempt();
    std::this_thread::sleep_for(50ms);
    const Clock::time_point began = Clock::now();  // the front's patience runs from its loss, after this
    front.lost();                                  // a lost attempt of at least 50 ms: its patience is at least 200 ms

    Place waiting(line);
    EXPECT_FALSE(waiting.may_install());
    while (!waiting.wait_for_front(50ms)) {}
    EXPECT_GE(Clock::now() - began, 200ms);
    EXPECT_TRUE(waiting.may_install());  // the front is overdue: it goes on, as before the line
    EXPECT_TRUE(waiting.in_line());
    EXPECT_EQ(line.length(), 2u);

    // A new attempt of the front is young again.
    front.begin_attempt();
    const Clock::time_point restarted = Clock::now();
    const bool may_install = waiting.may_install();
    if (Clock::now() - restarted < 200ms) {
        EXPECT_FALSE(may_install);
    }
}

TEST(CommitLine, AFrontThatNeverBuiltHasTheFloorForPatience) {
    const testing::Watchdog watchdog(60s, "a wait for a front that never built");
    CommitLine line({.factor = 4, .floor = 100ms});
    Threads threads(1);
    Place front(line, threads.ids[0]);
    const Clock::time_point began = Clock::now();
    front.lost();  // no attempt began: nothing to measure
    Place waiting(line);
    EXPECT_FALSE(waiting.may_install());
    while (!waiting.wait_for_front(10ms)) {}
    EXPECT_GE(Clock::now() - began, 100ms);
}

// What the child of a fork does first: the line its parent's threads held is renewed whole.
TEST(CommitLine, RenewedAsInAForkedChildTheLineIsEmptyAndOldPlacesAreNone) {
    CommitLine line(endless());
    FrontAndWaiting placed(line);
    RenewedAfterFork::renew_all_as_in_child();
    EXPECT_EQ(line.length(), 0u);
    EXPECT_TRUE(placed.waiting.may_install());  // its place was in the parent's line
    EXPECT_FALSE(placed.waiting.in_line());
    Place next(line);
    EXPECT_TRUE(next.may_install());
    next.lost();
    EXPECT_TRUE(next.in_line());
    EXPECT_EQ(line.length(), 1u);
}

// A real fork while another thread waits in the line's condition variable and one holds the front.
TEST(CommitLine, AForkedChildCommitsWhileItsParentsLineIsHeld) {
    const testing::Watchdog watchdog(60s, "a forked child's line");
    CommitLine line(endless());
    Place front(line);
    front.lost();
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        Place place(line);
        EXPECT_FALSE(place.may_install());
        while (!stop && !place.wait_for_front(5ms)) {}
    });
    while (line.length() < 2) std::this_thread::sleep_for(1ms);
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a child that hangs ends here
        const bool empty = line.length() == 0;
        Place first(line), other(line, std::thread::id());
        first.lost();
        const bool queued = !other.may_install();
        const bool ok = empty && first.may_install() && queued;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    stop = true;
    waiter.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace zelvo
