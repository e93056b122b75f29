// Tests of the versioned store: behaviour against a plain model, values released only after the
// locks, poisoning by faults under exclusive holds, and threads writing and reading at once.
#include "supervisor_core/versioned_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using zelvo::Fault;
using zelvo::supervisor::PoisonedPart;
using zelvo::supervisor::StoreError;
using zelvo::supervisor::VersionedStore;

// Runs `work` on a thread of its own and says whether it finished in time, so that a deadlock
// fails the test instead of hanging it. A stuck thread is abandoned with what it holds, which is
// why the work owns its data through shared pointers.
bool finishes_within(std::chrono::seconds limit, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([work = std::move(work), done] {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    if (finished.wait_for(limit) != std::future_status::ready) return false;
    finished.get();  // rethrows what the work threw
    return true;
}

// A value that can fail to move with a fault, and can run code when it is destroyed.
struct Probe {
    int id = 0;
    // Set only through faulting(). The move constructor and move assignment check it on the
    // source, so a faulting probe throws when something moves from it, as the store does when it
    // takes the value in.
    bool fault_on_move = false;
    std::function<void()> on_destroy;  // moved with the value, never copied: runs once

    explicit Probe(int id) : id(id) {}
    // Builds a probe whose every move throws Fault. The tests hand it straight to write as a
    // prvalue.
    static Probe faulting(int id) {
        Probe probe(id);
        probe.fault_on_move = true;
        return probe;
    }
    static Probe running_on_destroy(int id, std::function<void()> hook) {
        Probe probe(id);
        probe.on_destroy = std::move(hook);
        return probe;
    }

    // A copy carries only the id. The hook and the fault flag stay with the original, so a copy
    // never runs the hook and never faults.
    Probe(const Probe& other) : id(other.id) {}
    // The hook is taken out of the source and the source is left with nullptr. Only one object at
    // a time owns it, so it runs once, when that owner dies.
    Probe(Probe&& other) : id(other.id), on_destroy(std::exchange(other.on_destroy, nullptr)) {
        if (other.fault_on_move) throw Fault("moving the probe failed");
    }
    // The check comes before any member is touched. A faulting probe assigned over a stored value
    // therefore leaves that value's id and hook as they were.
    Probe& operator=(Probe&& other) {
        if (other.fault_on_move) throw Fault("moving the probe failed");
        id = other.id;
        on_destroy = std::exchange(other.on_destroy, nullptr);
        return *this;
    }
    // Runs the hook only in the object that still owns it. Moved-from probes hold nullptr and do
    // nothing here.
    ~Probe() {
        if (on_destroy) on_destroy();
    }
};

// Returns -1 for an absent key, so a missing value compares unequal to every real id.
int id_read(VersionedStore<Probe>& store, const std::string& key) {
    auto value = store.read(key);
    return value ? value->id : -1;
}

// Sorting makes the comparison independent of the order in which keys() lists them.
std::vector<std::string> sorted_keys(VersionedStore<int>& store) {
    std::vector<std::string> keys = store.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(VersionedStore, EachKeyCountsItsOwnOverwrites) {
    VersionedStore<int> store;
    EXPECT_EQ(store.read("a"), std::nullopt);
    EXPECT_EQ(store.version("a"), std::nullopt);
    EXPECT_TRUE(store.keys().empty());
    store.write("a", 10);
    store.write("b", 20);
    store.write("a", 11);
    // a was written twice, so its version is 1. b was written once and stays at 0: each key has
    // its own counter, not a store-wide one.
    EXPECT_EQ(store.read("a"), 11);
    EXPECT_EQ(store.version("a"), 1u);
    EXPECT_EQ(store.version("b"), 0u);
    EXPECT_EQ(sorted_keys(store), (std::vector<std::string>{"a", "b"}));
    // remove reports whether the key was there. The second call finds nothing and returns false.
    EXPECT_TRUE(store.remove("a"));
    EXPECT_FALSE(store.remove("a"));
    EXPECT_FALSE(store.contains("a"));
    store.write("a", 12);  // a removed key starts over
    EXPECT_EQ(store.version("a"), 0u);
}

// Random writes and removals are mirrored in a std::map that applies the versioning rule by hand:
// 0 on a first insert, one more on each overwrite.
TEST(VersionedStore, AgreesWithAPlainModel) {
    struct Slot {
        int value;
        std::uint64_t version;
    };
    std::map<std::string, Slot> model;
    VersionedStore<int> store;
    // The fixed seed makes the run reproducible, so the step number in a failure always names the
    // same operation.
    std::mt19937 random(7);
    // The empty string is one of the keys, so it is checked as an ordinary key.
    const std::string keys[] = {"a", "b", "c", "d", ""};
    for (int step = 0; step < 5000; ++step) {
        const std::string& key = keys[random() % std::size(keys)];
        const int value = int(random() % 1000);
        // The default case does nothing, so about a third of the steps only re-check the state.
        switch (random() % 3) {
        case 0:
            store.write(key, value);
            // An existing key keeps counting from its version. A new or re-added key starts at 0,
            // as in the store.
            if (auto found = model.find(key); found != model.end())
                found->second = {value, found->second.version + 1};
            else
                model.emplace(key, Slot{value, 0});
            break;
        case 1:
            // erase returns how many elements it removed, so == 1 is the model's answer to whether
            // the key existed.
            ASSERT_EQ(store.remove(key), model.erase(key) == 1) << "step " << step;
            break;
        default:
            break;
        }
        // All four queries are compared for the chosen key after every step, including steps that
        // changed nothing.
        const auto found = model.find(key);
        const bool present = found != model.end();
        ASSERT_EQ(store.contains(key), present) << "step " << step;
        ASSERT_EQ(store.read(key), present ? std::optional<int>(found->second.value) : std::nullopt) << "step " << step;
        ASSERT_EQ(store.version(key), present ? std::optional<std::uint64_t>(found->second.version) : std::nullopt);
    }
    std::vector<std::string> expected;
    for (const auto& [key, slot] : model) expected.push_back(key);
    // std::map iterates in key order, so expected is already sorted the way sorted_keys sorts.
    EXPECT_EQ(sorted_keys(store), expected);
}

TEST(VersionedStore, ReplacedAndRemovedValuesAreDestroyedAfterTheLocks) {
    // Each hook takes the map lock exclusively (an insert and a removal): run under any lock of
    // the store, it would deadlock.
    auto store = std::make_shared<VersionedStore<Probe>>();
    auto hooks_run = std::make_shared<std::atomic<int>>(0);
    // The hooks hold a raw pointer, not the shared one. A shared pointer inside a stored value
    // would keep its own store alive. Each hook's write and removal need the store's locks, so
    // destroying a value under a lock would block and trip the time-out.
    auto reenter = [raw = store.get(), hooks_run](std::string key) {
        // Probe(99) has no hook, so each hook leaves no key behind and sets off no further hooks.
        return [raw, hooks_run, key] {
            raw->write(key, Probe(99));
            raw->remove(key);
            ++*hooks_run;
        };
    };
    // The store is captured by shared pointer so that it outlives an abandoned, deadlocked thread.
    const bool finished = finishes_within(std::chrono::seconds(10), [store, reenter] {
        store->write("a", Probe::running_on_destroy(1, reenter("x")));
        // Replacing Probe 1 runs the "x" hook, and removing b runs the "y" hook.
        store->write("a", Probe(2));  // replaces 1
        store->write("b", Probe::running_on_destroy(3, reenter("y")));
        store->remove("b");
    });
    ASSERT_TRUE(finished) << "a value was destroyed while a lock of the store was held";
    // One run per destroyed probe with a hook: the replaced 1 and the removed 3.
    EXPECT_EQ(*hooks_run, 2);
    EXPECT_EQ(id_read(*store, "a"), 2);
    // Version 1 because a was written twice. The hooks wrote only x and y.
    EXPECT_EQ(store->version("a"), 1u);
    // The hook removed x right after writing it, so the key is gone.
    EXPECT_FALSE(store->contains("x"));
}

// The test expects every method after the fault to throw StoreError naming the whole map.
TEST(VersionedStore, AFaultDuringAnInsertPoisonsTheMapForEveryMethod) {
    // A prvalue goes straight into write's parameter, so the fault comes from inside the store.
    VersionedStore<Probe> store;
    store.write("a", Probe(1));
    // b is a new key, so the fault happens while inserting, not overwriting.
    EXPECT_THROW(store.write("b", Probe::faulting(2)), Fault);

    // Each entry calls one public method. The loop checks all of them, not only the first.
    const std::function<void()> uses[] = {
        [&] { store.read("a"); },
        [&] { store.write("a", Probe(3)); },  // the shared hold refuses
        [&] { store.write("c", Probe(3)); },  // so does the exclusive one
        [&] { store.version("a"); },
        [&] { store.contains("a"); },
        [&] { store.keys(); },
        [&] { store.remove("a"); },
    };
    for (std::size_t i = 0; i < std::size(uses); ++i) {
        try {
            uses[i]();
            // Reached only if the call returned normally. Any exception other than StoreError
            // escapes and fails the test.
            ADD_FAILURE() << "use " << i << " was not refused";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.part(), PoisonedPart::Map);
            EXPECT_STREQ(error.what(), "Lock Poisoned");
        }
    }
}

// The test expects a fault while overwriting an existing key to refuse only that key's entry.
// Other keys and map-level queries keep working.
TEST(VersionedStore, AFaultDuringAnOverwritePoisonsThatEntryOnly) {
    VersionedStore<Probe> store;
    store.write("a", Probe(1));
    store.write("b", Probe(2));
    // a exists, so this is an overwrite: the path that, by this test, poisons the entry and not
    // the map.
    EXPECT_THROW(store.write("a", Probe::faulting(3)), Fault);

    // read and write are the two calls the test expects to go through the entry's lock.
    for (const auto& use : std::vector<std::function<void()>>{[&] { store.read("a"); }, [&] { store.write("a", Probe(4)); }}) {
        try {
            use();
            ADD_FAILURE() << "the poisoned entry was used";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.part(), PoisonedPart::Entry);
            EXPECT_STREQ(error.what(), "Entry Lock Poisoned");
        }
    }
    // The refused write changed nothing; the methods that never take an entry lock still work.
    EXPECT_EQ(store.version("a"), 0u);
    EXPECT_TRUE(store.contains("a"));
    EXPECT_EQ(store.keys().size(), 2u);
    // b's entry has its own lock, untouched by a's fault, so it can still be overwritten and read.
    store.write("b", Probe(5));
    EXPECT_EQ(id_read(store, "b"), 5);
    // Removing the entry takes its poisoned lock away with it.
    EXPECT_TRUE(store.remove("a"));
    // After the removal a is a new entry, with a fresh lock and its counter back at 0.
    store.write("a", Probe(6));
    EXPECT_EQ(id_read(store, "a"), 6);
    EXPECT_EQ(store.version("a"), 0u);
}

// Only Fault poisons. Here a std::runtime_error thrown while moving passes through, and later
// calls on the same keys still succeed.
TEST(VersionedStore, OtherExceptionsLeaveTheLocksUsable) {
    struct Throwing {
        int id = 0;
        bool throw_on_move = false;
        explicit Throwing(int id, bool fail = false) : id(id), throw_on_move(fail) {}
        Throwing(const Throwing&) = default;
        // Like Probe, the flag is not copied into the new object, so only the original throws.
        Throwing(Throwing&& other) : id(other.id) {
            if (other.throw_on_move) throw std::runtime_error("not a fault");
        }
        Throwing& operator=(Throwing&& other) {
            if (other.throw_on_move) throw std::runtime_error("not a fault");
            id = other.id;
            return *this;
        }
    };
    VersionedStore<Throwing> store;
    // The failed first insert leaves no key behind.
    EXPECT_THROW(store.write("a", Throwing(1, true)), std::runtime_error);
    EXPECT_FALSE(store.contains("a"));
    store.write("a", Throwing(2));
    // The failed overwrite keeps the old value 2 and version 0.
    EXPECT_THROW(store.write("a", Throwing(3, true)), std::runtime_error);
    EXPECT_EQ(store.read("a")->id, 2);
    EXPECT_EQ(store.version("a"), 0u);
}

// Four writers each write "shared" 2000 times, plus a key of their own, while inserting and
// removing "churn". Two readers query at the same time.
TEST(VersionedStore, ThreadsWritingAndReadingLoseNoWrite) {
    constexpr int kWriters = 4;
    constexpr int kWritesEach = 2000;
    // Shared pointers keep the store and the counter alive if finishes_within abandons the work.
    auto store = std::make_shared<VersionedStore<std::string>>();
    auto failures = std::make_shared<std::atomic<int>>(0);
    const bool finished = finishes_within(std::chrono::seconds(60), [store, failures] {
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([store, w] {
                const std::string own = "own" + std::to_string(w);
                for (int i = 0; i < kWritesEach; ++i) {
                    store->write("shared", std::to_string(w) + ":" + std::to_string(i));
                    store->write(own, std::to_string(i));
                    // Every third iteration removes churn, so map-level inserts and removals run
                    // between the writes to the other keys.
                    if (i % 3 == 0)
                        store->remove("churn");
                    else
                        store->write("churn", "x");
                }
            });
        }
        // Readers: versions never go back, and every value read is one that some writer wrote.
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([store, failures] {
                std::uint64_t last = 0;
                for (int i = 0; i < kWritesEach; ++i) {
                    const auto version = store->version("shared");
                    // shared is never removed, so its version can only grow. A smaller number than
                    // one this reader saw before counts as a failure.
                    if (version && *version < last) ++*failures;
                    if (version) last = *version;
                    const auto value = store->read("shared");
                    // Every value written to shared contains ':', so a value without one was never
                    // written by any writer.
                    if (value && value->find(':') == std::string::npos) ++*failures;
                    // The result is thrown away. The call only makes the readers take the map lock
                    // while writers are active.
                    store->keys();
                }
            });
        }
        for (auto& thread : threads) thread.join();
    });
    ASSERT_TRUE(finished) << "the threads did not finish: a deadlock?";
    EXPECT_EQ(*failures, 0);
    // 4 × 2000 = 8000 writes to shared. The first sets version 0, so all of them together give
    // 7999, and a lost write would leave less.
    EXPECT_EQ(store->version("shared"), std::uint64_t(kWriters * kWritesEach - 1));
    for (int w = 0; w < kWriters; ++w) {
        // One thread writes each own key 2000 times, for version 1999 and last value "1999".
        EXPECT_EQ(store->version("own" + std::to_string(w)), std::uint64_t(kWritesEach - 1));
        EXPECT_EQ(store->read("own" + std::to_string(w)), std::to_string(kWritesEach - 1));
    }
}

}  // namespace
