// The meta log ring and the text of its entries.
#include "structures/meta_log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zelvo {
namespace {

// Collects the message of each entry in the order snapshot() returns them, oldest first, so tests
// can compare whole rings in one check.
std::vector<std::string> messages(const MetaLog& log) {
    std::vector<std::string> out;
    for (const auto& entry : log.snapshot()) out.push_back(entry.message);
    return out;
}

TEST(MetaLog, KeepsTheNewestCapacityEntries) {
    struct Case {
        std::size_t capacity;
        std::vector<std::string> expected;
    };
    // Five appends, "0" to "4": capacity 0 keeps nothing, 1 keeps only "4", 3 keeps "2".."4", and
    // 9 keeps all five because the ring never fills.
    for (const Case& c : {Case{0, {}}, Case{1, {"4"}}, Case{3, {"2", "3", "4"}}, Case{9, {"0", "1", "2", "3", "4"}}}) {
        MetaLog log;
        for (int i = 0; i < 5; ++i) log.append(c.capacity, "k", std::to_string(i));
        EXPECT_EQ(messages(log), c.expected) << "capacity " << c.capacity;
    }
}

TEST(MetaLog, VersionUpdatesReadAsTheirTexts) {
    MetaLog log;
    log.append_version_update(3, 7);
    log.append(3, "k", "m");
    log.append_version_update(3, 8);
    // With capacity 3 the ring already holds version 7, "m" and version 8, so version 9 evicts
    // version 7 and the key "state_update" appears twice.
    log.append_version_update(3, 9);  // overwrites the oldest
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& entry : log.snapshot()) seen.emplace_back(entry.key, entry.message);
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, std::string>>{
                  {"k", "m"}, {"state_update", "State updated to version 8"}, {"state_update", "State updated to version 9"}}));
}

TEST(MetaLog, AnotherCapacityKeepsTheNewestEntries) {
    struct Case {
        std::size_t later_capacity;
        std::vector<std::string> expected;
    };
    for (const Case& c : {Case{2, {"4", "x"}}, Case{5, {"2", "3", "4", "x"}}}) {
        MetaLog log;
        for (int i = 0; i < 5; ++i) log.append(3, "k", std::to_string(i));  // full and wrapped: 2 3 4
        // The capacity passed on each append governs: 2 shrinks the ring to "4" and "x", dropping
        // the oldest, while 5 grows it and keeps all of "2".."4".
        log.append(c.later_capacity, "k", "x");
        EXPECT_EQ(messages(log), c.expected) << "capacity " << c.later_capacity;
    }
}

TEST(MetaLog, SnapshotIsACopy) {
    MetaLog log;
    log.append(1, "first", "a");
    auto snapshot = log.snapshot();
    log.append(1, "second", "b");
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0].key, "first");
    // The timestamp is a double on the scale of Unix-epoch seconds.
    EXPECT_GT(snapshot[0].timestamp, 1.6e9);
}

TEST(MetaLog, ConcurrentAppendersKeepTheBound) {
    MetaLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) log.append(50, "k", "m");
        });
    for (auto& thread : threads) thread.join();
    // 4000 appends from four threads must leave exactly the capacity, 50.
    EXPECT_EQ(log.snapshot().size(), 50u);
}

TEST(MetaLog, ShortestPlainDecimal) {
    struct Case {
        double value;
        const char* text;
    };
    // No exponent is ever written, so 1e22 is spelled out in full and 1e-7 becomes 0.0000001.
    for (const Case& c : {Case{0.0, "0"}, Case{1.0, "1"}, Case{1.5, "1.5"}, Case{1e-7, "0.0000001"},
                          Case{1e22, "10000000000000000000000"}, Case{1797332564.2774408, "1797332564.2774408"}})
        EXPECT_EQ(shortest_fixed(c.value), c.text);
    EXPECT_EQ(meta_log_entry_repr({1.5, "k", "m"}), "MetaLogEntry(time=1.5, key=k, msg=m)");
}

}  // namespace
}  // namespace zelvo
