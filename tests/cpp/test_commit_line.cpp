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

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using Place = CommitLine::Place;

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
    CommitLine line;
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
    CommitLine line;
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
    CommitLine line;
    Threads threads(2);
    Place front(line, threads.ids[0]);
    front.lost();
    Place waiting(line, threads.ids[1]);
    EXPECT_FALSE(waiting.may_install());
    for (std::thread::id thread : threads.ids) {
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
    CommitLine line;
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
    CommitLine line;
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

}  // namespace
}  // namespace zelvo
