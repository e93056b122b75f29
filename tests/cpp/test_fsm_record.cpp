// Tests of the workflow progress record: names, changes and history, and racing changes.
#include "fsm/fsm_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using zelvo::FsmChange;
using zelvo::FsmRecord;
using zelvo::FsmState;

// The five states are numbered in the order of kFsmStates, each with the name at that position.
TEST(FsmRecord, NamesAndNumbers) {
    const char* names[] = {"Pending", "Running", "WaitingIO", "Complete", "Failed"};
    for (std::size_t i = 0; i < zelvo::kFsmStates.size(); ++i) {
        EXPECT_EQ(std::size_t(zelvo::kFsmStates[i]), i);
        EXPECT_EQ(zelvo::fsm_state_name(zelvo::kFsmStates[i]), names[i]);
    }
}

// No transition is checked: Failed to Failed and Failed back to Pending are accepted and recorded.
// The history always starts with the initial Pending.
TEST(FsmRecord, EveryChangeIsRecordedUnchecked) {
    FsmRecord record;
    EXPECT_EQ(record.state(), FsmState::Pending);
    EXPECT_EQ(record.history(), std::vector<FsmState>{FsmState::Pending});
    const FsmState path[] = {FsmState::Running, FsmState::WaitingIO, FsmState::Running,
                             FsmState::Failed,  FsmState::Failed,    FsmState::Pending};
    FsmState before = FsmState::Pending;
    for (FsmState next : path) {
        EXPECT_EQ(record.change_to(next), (FsmChange{.from = before, .to = next}));
        before = next;
    }
    EXPECT_EQ(record.state(), FsmState::Pending);
    std::vector<FsmState> expected{FsmState::Pending};
    expected.insert(expected.end(), std::begin(path), std::end(path));
    EXPECT_EQ(record.history(), expected);
}

// Four threads make 2000 changes each, each thread cycling through the states from a different
// starting point.
TEST(FsmRecord, ConcurrentChangesEachSeeTheStateTheOtherLeft) {
    FsmRecord record;
    constexpr int threads = 4, changes = 2000;
    std::vector<std::vector<FsmChange>> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < changes; ++i) seen[t].push_back(record.change_to(zelvo::kFsmStates[(t + i) % 5]));
        });
    }
    for (auto& worker : workers) worker.join();
    // One history entry per change plus the initial state, so no change is lost.
    EXPECT_EQ(record.history().size(), std::size_t(threads * changes + 1));
    // The changes form one chain: every state left is left exactly once, by the change after it.
    std::vector<FsmChange> all;
    for (const auto& list : seen) all.insert(all.end(), list.begin(), list.end());
    std::vector<int> entered(5, 0), left(5, 0);
    for (const FsmChange& change : all) {
        ++entered[std::size_t(change.to)];
        ++left[std::size_t(change.from)];
    }
    ++entered[std::size_t(FsmState::Pending)];  // the state it started in
    --entered[std::size_t(record.state())];     // the state no change has left yet
    // The counts balance when each change's from is the state the change before it entered.
    EXPECT_EQ(entered, left);
}

}  // namespace
