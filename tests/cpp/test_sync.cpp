// Tests of Guarded: poisoning by faults only, the PoisonedLock text, mutual exclusion.
#include "base/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelvo {
namespace {

using namespace std::chrono_literals;

struct HolderFault : Fault {
    HolderFault() : Fault("fault while holding the lock") {}
};

// What a Python error is to a holder: an exception of no std type (py::Error is one).
struct NotAStdException {};

// Fails while holding the lock, the way an internal fault halfway through an update would.
template <class T>
void fault_while_holding(Guarded<T>& guarded) {
    const auto held = guarded.lock();
    throw HolderFault();
}

// Runs `holder` with the lock held and reports whether an exception left it.
template <class T, class F>
bool throws_while_holding(Guarded<T>& guarded, F&& holder) {
    try {
        const auto held = guarded.lock();
        std::forward<F>(holder)(*held);
    } catch (...) {
        return true;
    }
    return false;
}

// Refuses every allocation while a RefusedAllocations is alive, the way an exhausted heap would.
struct RefusedAllocations {
    static inline bool active = false;
    RefusedAllocations() { active = true; }
    ~RefusedAllocations() { active = false; }
};

template <class T>
struct RefusingAllocator {
    using value_type = T;
    RefusingAllocator() = default;
    template <class U>
    RefusingAllocator(const RefusingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (RefusedAllocations::active) throw std::bad_alloc();
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    friend bool operator==(const RefusingAllocator&, const RefusingAllocator&) noexcept { return true; }
};

using Refusable = std::vector<int, RefusingAllocator<int>>;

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

TEST(SyncGuarded, AFaultUnwindingThroughAHolderPoisonsEveryLaterUse) {
    Guarded<int> guarded(7);
    EXPECT_THROW(fault_while_holding(guarded), HolderFault);
    EXPECT_TRUE(guarded.poisoned());
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(guarded.lock(), PoisonedLock) << "attempt " << attempt;
    }
    Guarded<int> other(7);
    EXPECT_FALSE(other.poisoned()) << "locks do not share their poisoning";
}

// Only a fault may have left the value half-changed; holders leave it whole on any other
// exception, so the lock stays usable and the next holder finds the value as it was.
TEST(SyncGuarded, OtherExceptionsLeaveTheLockUsableAndTheValueAsBefore) {
    const std::vector<std::pair<const char*, std::function<void(Refusable&)>>> holders = {
        {"refused allocation",
         [](Refusable& values) {
             ASSERT_EQ(values.size(), values.capacity()) << "push_back must need memory";
             const RefusedAllocations refused;
             values.push_back(4);  // the strong guarantee: refused, and nothing changed
         }},
        {"other std exception", [](Refusable&) { throw std::runtime_error("not a fault"); }},
        {"exception of no std type", [](Refusable&) { throw NotAStdException{}; }},
    };
    for (const auto& [kind, holder] : holders) {
        Guarded<Refusable> guarded(Refusable{1, 2, 3});
        EXPECT_TRUE(throws_while_holding(guarded, holder)) << kind;
        EXPECT_FALSE(guarded.poisoned()) << kind;
        EXPECT_EQ(*guarded.lock(), (Refusable{1, 2, 3})) << kind;
        guarded.lock()->push_back(4);
        EXPECT_EQ(guarded.lock()->size(), 4u) << kind;
    }
}

// Faults are counted from when the lock was taken: one that already existed (being handled, or
// unwinding through the destructor that takes the lock) is not the holder's own.
TEST(SyncGuarded, OnlyAFaultOfTheHoldersOwnPoisons) {
    Guarded<int> guarded(0);
    try {
        throw HolderFault();
    } catch (const HolderFault&) {
        EXPECT_TRUE(throws_while_holding(guarded, [](int&) { throw std::bad_alloc(); }));
    }
    EXPECT_FALSE(guarded.poisoned()) << "taken while a fault was being handled";

    // A destructor run by an unwinding fault takes the lock and is ended by `own` (caught there).
    struct HoldsWhileUnwinding {
        Guarded<int>& guarded;
        std::function<void(int&)> own;
        ~HoldsWhileUnwinding() { throws_while_holding(guarded, own); }
    };
    const std::vector<std::pair<bool, std::function<void(int&)>>> cases = {
        {false, [](int&) { throw std::bad_alloc(); }},
        {true, [](int&) { throw HolderFault(); }},
    };
    for (const auto& [poisons, own] : cases) {
        Guarded<int> during(0);
        try {
            const HoldsWhileUnwinding holder{during, own};
            throw HolderFault();
        } catch (const HolderFault&) {}
        EXPECT_EQ(during.poisoned(), poisons);
    }
}

// Taking a poisoned lock is itself a fault, so it poisons the locks its thread holds, unless the
// holder catches it (as callers that treat poisoning as "nothing to do" do).
TEST(SyncGuarded, APoisonedLockMetByAHolderPoisonsItUnlessCaught) {
    Guarded<int> inner(0);
    EXPECT_THROW(fault_while_holding(inner), HolderFault);

    Guarded<int> outer(0);
    EXPECT_TRUE(throws_while_holding(outer, [&](int&) { inner.lock(); }));
    EXPECT_TRUE(outer.poisoned());

    Guarded<int> tolerant(0);
    EXPECT_FALSE(throws_while_holding(tolerant, [&](int& value) {
        try {
            inner.lock();
        } catch (const PoisonedLock&) {
            value = 1;
        }
    }));
    EXPECT_FALSE(tolerant.poisoned());
    EXPECT_EQ(*tolerant.lock(), 1);
}

// The count of faults is per thread: a fault alive on another thread says nothing about why
// this holder is unwinding.
TEST(SyncGuarded, FaultsOfAnotherThreadDoNotPoison) {
    Guarded<int> guarded(0);
    std::promise<void> make_fault, fault_made, may_finish;
    std::thread other([&] {
        if (make_fault.get_future().wait_for(10s) != std::future_status::ready) return;
        try {
            throw HolderFault();
        } catch (const HolderFault&) {
            fault_made.set_value();
            may_finish.get_future().wait_for(10s);
        }
    });
    const bool threw = throws_while_holding(guarded, [&](int&) {
        make_fault.set_value();
        const bool ready = fault_made.get_future().wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(ready) << "the other thread never made its fault";
        throw std::runtime_error("not a fault");
    });
    may_finish.set_value();
    other.join();
    EXPECT_TRUE(threw);
    EXPECT_FALSE(guarded.poisoned());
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
    } catch (const HolderFault&) {}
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
