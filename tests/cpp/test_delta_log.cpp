// The delta log's rules over plain values: what a commit writes, and how inference runs replace
// one another.
#include "engine/delta_log.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zelvo {
namespace {

using Value = std::optional<int>;
using Entry = Delta<Value>;

Entry logged(std::string path, Value value) { return Entry{.path = std::move(path), .op = "SET", .new_val = value}; }
Entry inferred(std::string path, int value) {
    return Entry{.path = std::move(path), .op = "SET", .new_val = value, .inferred = true};
}

// Writes in the Data zone, the zone every entry here is logged in unless it says otherwise.
std::vector<CommitWrite<Value>> pairs(std::initializer_list<std::pair<std::string, int>> items) {
    std::vector<CommitWrite<Value>> out;
    for (const auto& [path, value] : items) out.push_back({.path = path, .value = value});
    return out;
}

TEST(DeltaLogCommit, WritesReplayedSetEntriesWithAValueInLogOrder) {
    DeltaLog<Value> log;
    log.push_back(logged("a", 1));
    log.push_back(logged("b", std::nullopt));  // no new value: listed, never written
    log.push_back(Entry{.path = "c", .op = "DEL", .new_val = 3});
    log.push_back(Entry{.path = "d", .op = "SET", .new_val = 4, .replayed = false});  // a process's view commits it
    log.push_back(logged("a", 5));
    EXPECT_EQ(commit_entries(log), pairs({{"a", 1}, {"a", 5}}));
}

// The zone is the writer's decision; the path's text is not read again (a key quoted in it may
// hide the zone its own text names).
TEST(DeltaLogCommit, EachWriteKeepsTheZoneItWasLoggedIn) {
    DeltaLog<Value> log{
        Entry{.path = "x['heavy_a.b']", .op = "SET", .new_val = 1, .zone = Zone::Heavy},
        Entry{.path = "heavy.y", .op = "SET", .new_val = 2, .inferred = true, .zone = Zone::Data},
    };
    const std::vector<CommitWrite<Value>> expected{{"x['heavy_a.b']", 1, Zone::Heavy}, {"heavy.y", 2, Zone::Data}};
    EXPECT_EQ(commit_entries(log), expected);
}

TEST(DeltaLogCommit, SupersededPathsLeaveOutOnlyInferredEntries) {
    DeltaLog<Value> log{logged("x", 1), inferred("x", 2), inferred("y", 3)};
    EXPECT_EQ(commit_entries(log, {"x"}), pairs({{"x", 1}, {"y", 3}}));
}

TEST(DeltaLogInference, ANewRunReplacesTheInferredEntriesOfItsPathsAndComesLast) {
    DeltaLog<Value> log{inferred("x", 1), logged("x", 2), inferred("y", 3), logged("z", 4)};
    std::vector<Entry> replaced = replace_inferred(log, {inferred("x", 5)});
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].new_val, Value(1));
    // The logged write to x stays where it was, so the inferred value, last, is what lands.
    EXPECT_EQ(commit_entries(log), pairs({{"x", 2}, {"y", 3}, {"z", 4}, {"x", 5}}));
}

TEST(DeltaLogInference, AnEmptyRunChangesNothing) {
    DeltaLog<Value> log{inferred("x", 1), logged("y", 2)};
    EXPECT_TRUE(replace_inferred(log, {}).empty());
    EXPECT_EQ(commit_entries(log), pairs({{"x", 1}, {"y", 2}}));
}

}  // namespace
}  // namespace zelvo
