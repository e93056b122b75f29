// Tests of Guarded: poisoning by unwinding holders, the PoisonedLock text, mutual exclusion.
#include "module/sync.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelvo {
namespace {

struct HolderFault : std::runtime_error {
    HolderFault() : std::runtime_error("fault while holding the lock") {}
};

// Fails while holding the lock, the way an internal fault halfway through an update would.
template <class T>
void fault_while_holding(Guarded<T>& guarded) {
    const auto held = guarded.lock();
    throw HolderFault();
}

TEST(SyncGuarded, NormalExitsKeepTheValueAndTheLockUsable) {
    Guarded<std::vector<int>> guarded;
    guarded.lock()->push_back(1);
    {
        const auto held = guarded.lock();
        held->push_back(2);
    }
    EXPECT_EQ(*guarded.lock(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(guarded.poisoned());
}

TEST(SyncGuarded, UnwindingThroughAHolderPoisonsEveryLaterUse) {
    Guarded<int> guarded(7);
    EXPECT_THROW(fault_while_holding(guarded), HolderFault);
    EXPECT_TRUE(guarded.poisoned());
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(guarded.lock(), PoisonedLock) << "attempt " << attempt;
    }
    Guarded<int> other(7);
    EXPECT_FALSE(other.poisoned()) << "locks do not share their poisoning";
}

// Poisoning follows exceptions that leave the holder, not exceptions that merely exist.
TEST(SyncGuarded, ExceptionsThatDoNotLeaveTheHolderDoNotPoison) {
    Guarded<int> guarded(0);
    {
        const auto held = guarded.lock();
        try {
            throw HolderFault();
        } catch (const HolderFault&) {
            ++*held;
        }
    }
    EXPECT_FALSE(guarded.poisoned());

    // A holder that starts and ends inside a destructor run by an unrelated unwinding.
    struct UsesLockWhileUnwinding {
        Guarded<int>& guarded;
        ~UsesLockWhileUnwinding() { ++*guarded.lock(); }
    };
    try {
        const UsesLockWhileUnwinding user{guarded};
        throw HolderFault();
    } catch (const HolderFault&) {
    }
    EXPECT_FALSE(guarded.poisoned());
    EXPECT_EQ(*guarded.lock(), 2);
}

TEST(SyncGuarded, PoisonedLockTextNamesTheLockWhenItHasAName) {
    Guarded<int> unnamed;
    Guarded<int> named(LockName{"Owner.table"});
    EXPECT_THROW(fault_while_holding(unnamed), HolderFault);
    EXPECT_THROW(fault_while_holding(named), HolderFault);
    const auto text_of = [](Guarded<int>& guarded) -> std::string {
        try {
            guarded.lock();
        } catch (const PoisonedLock& fault) {
            return fault.what();
        }
        return "not poisoned";
    };
    EXPECT_EQ(text_of(unnamed), "lock poisoned by an earlier internal fault");
    EXPECT_EQ(text_of(named), "lock 'Owner.table' poisoned by an earlier internal fault");
}

TEST(SyncGuarded, ConstructorArgumentsAfterTheNameBuildTheValue) {
    Guarded<std::string> named(LockName{"text"}, 3u, 'x');
    Guarded<std::string> unnamed(2u, 'y');
    EXPECT_EQ(*named.lock(), "xxx");
    EXPECT_EQ(*unnamed.lock(), "yy");
}

TEST(SyncGuarded, HoldersExcludeEachOther) {
    constexpr int kThreads = 4;
    constexpr int kIncrements = 20000;
    Guarded<long> counter(0L);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                const auto held = counter.lock();
                // A read and a separate write, so overlapping holders would lose updates.
                const long seen = *held;
                *held = seen + 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(*counter.lock(), long{kThreads} * kIncrements);
}

}  // namespace
}  // namespace zelvo
