// Tests of the persistent hash map: old versions stay intact under both count policies, agreement
// with std::unordered_map, forced collisions, value lifetimes, the strong guarantee and the cost
// of one change.
#include "structures/hamt.hpp"
#include "structures/hamt_hash.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// One countdown shared by node allocations and value copies: when it reaches zero the next one
// throws std::bad_alloc. Negative means never.
struct Faults {
    static inline long countdown = -1;
    static void tick() {
        if (countdown == 0) throw std::bad_alloc();
        if (countdown > 0) --countdown;
    }
};

// Books kept by the fixtures below, checked after every test.
struct Ledger {
    static inline long live_tokens = 0;
    static inline long value_copies = 0;
    static inline long live_blocks = 0;
    static inline long node_allocations = 0;
};

// A value handle built like a strong reference to a Python object: a heap token with a count;
// a copy adds a reference, destruction drops one, the last one frees the token. Releasing twice
// drives the count below zero (checked) or touches freed memory (AddressSanitizer).
class Handle {
public:
    explicit Handle(int payload) : token_(new Token{1, payload}) { ++Ledger::live_tokens; }
    Handle(const Handle& other) : token_(other.token_) {
        Faults::tick();
        ++Ledger::value_copies;
        if (token_) ++token_->refs;
    }
    Handle(Handle&& other) noexcept : token_(std::exchange(other.token_, nullptr)) {}
    Handle& operator=(Handle other) noexcept {
        std::swap(token_, other.token_);
        return *this;
    }
    ~Handle() {
        if (!token_) return;
        EXPECT_GT(token_->refs, 0) << "value released once too often";
        if (--token_->refs == 0) {
            delete token_;
            --Ledger::live_tokens;
        }
    }
    int payload() const { return token_ ? token_->payload : -1; }

private:
    struct Token {
        long refs;
        int payload;
    };
    Token* token_;
};

// Node storage that counts blocks and fails on the shared countdown.
template <class T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    template <class U>
    CountingAllocator(const CountingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        Faults::tick();
        T* storage = std::allocator<T>{}.allocate(n);
        ++Ledger::live_blocks;
        ++Ledger::node_allocations;
        return storage;
    }
    void deallocate(T* storage, std::size_t n) noexcept {
        --Ledger::live_blocks;
        std::allocator<T>{}.deallocate(storage, n);
    }
    friend bool operator==(CountingAllocator, CountingAllocator) noexcept { return true; }
};

// Maps every key to one of a few hashes that agree on bits 0..59 and part only in the last
// level, so one map holds deep chains of single-child nodes ending in big collision nodes.
template <int Count>
struct FewHashes {
    std::uint64_t operator()(std::string_view key) const noexcept {
        static constexpr std::uint64_t hashes[] = {0x0ULL, 0x1ULL << 60, 0xFULL << 60};
        return hashes[std::hash<std::string_view>{}(key) % Count];
    }
};

// Keeps four bits of a real hash, spread over levels 0, 1, 2 and 12: sixteen hashes, so a few
// dozen keys make collision nodes, nested bitmap nodes and chains that collapse on erase.
struct SparseHash {
    std::uint64_t operator()(std::string_view key) const noexcept {
        constexpr std::uint64_t kept = (1ULL << 0) | (1ULL << 5) | (1ULL << 10) | (1ULL << 63);
        return std::hash<std::string_view>{}(key)&kept;
    }
};

template <class Hasher, class RefCount = zelvo::AtomicRefCount>
using MapWith = zelvo::PersistentMap<Handle, Hasher, CountingAllocator<std::byte>, RefCount>;
using Map = MapWith<zelvo::SeededStringHash>;
using Model = std::unordered_map<std::string, int>;

// Every test ends with no value alive, no node storage alive and no fault pending.
class HamtTest : public ::testing::Test {
protected:
    void SetUp() override {
        Faults::countdown = -1;
        Ledger::value_copies = 0;
        Ledger::node_allocations = 0;
    }
    void TearDown() override {
        Faults::countdown = -1;
        EXPECT_EQ(Ledger::live_tokens, 0) << "values leaked or released too early";
        EXPECT_EQ(Ledger::live_blocks, 0) << "nodes leaked";
    }
};

template <class M>
void expect_matches(const M& map, const Model& model) {
    ASSERT_EQ(map.size(), model.size());
    EXPECT_EQ(map.empty(), model.empty());
    for (const auto& [key, payload] : model) {
        const Handle* found = map.find(key);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(found->payload(), payload) << key;
    }
    Model seen;
    for (const auto& [key, value] : map) {
        EXPECT_TRUE(seen.emplace(key, value.payload()).second) << "visited twice: " << key;
    }
    EXPECT_EQ(seen, model);
}

std::string key_name(std::uint64_t n) { return "key-" + std::to_string(n); }

// Applies one random change (insert, overwrite or erase, each key from a universe of
// `universe` names) to a map and its model alike, checking a lookup on the way.
template <class M>
void random_change(M& map, Model& model, std::mt19937_64& rng, std::uint64_t universe) {
    const std::string key = key_name(rng() % universe);
    const int payload = static_cast<int>(rng() % 1000000);
    const bool present = model.count(key) != 0;
    const Handle* found = map.find(key);
    ASSERT_EQ(found != nullptr, present) << key;
    if (present) {
        ASSERT_EQ(found->payload(), model[key]);
    }
    if (rng() % 3 == 0) {
        EXPECT_EQ(map.erase(key), present) << key;
        model.erase(key);
    } else {
        map.set(key, Handle(payload));
        model[key] = payload;
    }
}

// ---- behaviour under each hasher ----

template <class Hasher>
class HamtByHasher : public HamtTest {};
using Hashers = ::testing::Types<zelvo::SeededStringHash, SparseHash, FewHashes<1>, FewHashes<3>>;
TYPED_TEST_SUITE(HamtByHasher, Hashers);

TYPED_TEST(HamtByHasher, AgreesWithModelThroughInsertOverwriteErase) {
    std::mt19937_64 rng(7);
    MapWith<TypeParam> map;
    Model model;
    for (int step = 0; step < 6000; ++step) {
        random_change(map, model, rng, 700);
        if (step % 1000 == 0) expect_matches(map, model);
    }
    expect_matches(map, model);
    for (std::uint64_t n = 0; n < 700; ++n) {
        const std::string key = key_name(n);
        EXPECT_EQ(map.erase(key), model.erase(key) == 1);
    }
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    EXPECT_FALSE(map.erase("key-1"));
}

// Versions fork from and change any earlier version, in place or after a copy; every version
// must keep reading its own contents. This is where editing owned nodes in place could leak
// into a map that shares them.
template <class M>
void fork_and_change_versions() {
    std::mt19937_64 rng(11);
    std::vector<std::pair<M, Model>> versions(1);
    for (int step = 0; step < 1500; ++step) {
        const std::size_t pick = rng() % versions.size();
        if (rng() % 2 == 0) versions.push_back(versions[pick]);
        auto& [map, model] = rng() % 2 == 0 ? versions.back() : versions[pick];
        for (int change = 0; change < 3; ++change) random_change(map, model, rng, 150);
    }
    for (const auto& [map, model] : versions) expect_matches(map, model);
}

TYPED_TEST(HamtByHasher, EveryVersionKeepsItsContents) { fork_and_change_versions<MapWith<TypeParam>>(); }

// Plain counts must tell shared from owned exactly as atomic ones do: a wrong answer edits a node
// another version reads, or leaks or frees one still in use (the fixture's books catch those).
TYPED_TEST(HamtByHasher, PlainCountsKeepEveryVersionAsAtomicOnesDo) {
    fork_and_change_versions<MapWith<TypeParam, zelvo::PlainRefCount>>();
}

TYPED_TEST(HamtByHasher, OwnedMapIsBuiltAndEmptiedWithoutCopyingValues) {
    MapWith<TypeParam> map;
    for (int n = 0; n < 500; ++n) map.set(key_name(n), Handle(n));
    for (int n = 0; n < 500; n += 2) map.set(key_name(n), Handle(-n));
    for (int n = 0; n < 500; n += 3) map.erase(key_name(n));
    EXPECT_EQ(Ledger::value_copies, 0);
}

// ---- persistence ----

TEST_F(HamtTest, OlderVersionsUnchangedAfterInsertsAndErases) {
    Map v1;
    Model m1;
    for (int n = 0; n < 2000; ++n) {
        v1.set(key_name(n), Handle(n));
        m1[key_name(n)] = n;
    }
    Map v2 = v1;
    v2.set("key-5", Handle(-5));
    v2.set("fresh", Handle(1));
    v2.erase("key-6");
    Map v3 = v2;
    for (int n = 0; n < 2000; n += 2) v3.erase(key_name(n));
    v1.set("key-7", Handle(-7));  // an edit of the oldest handle reaches no other version
    m1["key-7"] = -7;

    Model m2 = m1;
    m2["key-5"] = -5;
    m2["key-7"] = 7;
    m2["fresh"] = 1;
    m2.erase("key-6");
    Model m3 = m2;
    for (int n = 0; n < 2000; n += 2) m3.erase(key_name(n));
    expect_matches(v1, m1);
    expect_matches(v2, m2);
    expect_matches(v3, m3);
}

TEST_F(HamtTest, CopyAndIterationShareValuesWithoutCopying) {
    Map map;
    for (int n = 0; n < 1000; ++n) map.set(key_name(n), Handle(n));
    const Map copy = map;
    long sum = 0;
    copy.for_each([&](const std::string&, const Handle& value) { sum += value.payload(); });
    for (const auto& [key, value] : map) sum -= value.payload();
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(Ledger::value_copies, 0);
}

TEST_F(HamtTest, IteratorOverOldVersionSurvivesChangesToCopies) {
    Map map;
    Model model;
    for (int n = 0; n < 3000; ++n) {
        map.set(key_name(n), Handle(n));
        model[key_name(n)] = n;
    }
    Model seen;
    Map copy = map;
    auto it = map.begin();
    for (int n = 0; it != map.end(); ++n, ++it) {
        seen.emplace(it->key, it->value.payload());
        copy.erase(key_name(n));
        copy.set("other-" + std::to_string(n), Handle(n));
    }
    EXPECT_EQ(seen, model);
}

TEST_F(HamtTest, MovedFromMapIsEmptyAndUsable) {
    Map map;
    map.set("a", Handle(1));
    Map taken = std::move(map);
    EXPECT_TRUE(map.empty());  // NOLINT(bugprone-use-after-move): the state is specified
    EXPECT_EQ(map.find("a"), nullptr);
    map.set("b", Handle(2));
    expect_matches(map, {{"b", 2}});
    expect_matches(taken, {{"a", 1}});
    taken = std::move(map);
    expect_matches(taken, {{"b", 2}});
}

// ---- scale ----

TEST_F(HamtTest, HundredThousandRandomKeysAgreeWithUnorderedMap) {
    std::mt19937_64 rng(2024);
    Map map;
    Model model;
    std::vector<std::string> keys;
    for (int n = 0; n < 100000; ++n) keys.push_back(std::to_string(rng()) + (n % 7 == 0 ? "-a-longer-key-text" : ""));
    for (std::size_t n = 0; n < keys.size(); ++n) {
        map.set(keys[n], Handle(static_cast<int>(n)));
        model[keys[n]] = static_cast<int>(n);
    }
    for (std::size_t n = 0; n < keys.size(); n += 3) {
        map.set(keys[n], Handle(-static_cast<int>(n)));
        model[keys[n]] = -static_cast<int>(n);
    }
    for (std::size_t n = 1; n < keys.size(); n += 4) {
        EXPECT_TRUE(map.erase(keys[n]));
        model.erase(keys[n]);
    }
    EXPECT_FALSE(map.erase(keys[1]));
    EXPECT_FALSE(map.contains("not a key"));
    expect_matches(map, model);
}

// A change to a shared map copies its path, not the map: a handful of nodes of at most 32
// pointers each, however big the map, and never a key or a value.
TEST_F(HamtTest, ChangeToSharedMapCopiesOnlyItsPath) {
    Map map;
    for (int n = 0; n < 100000; ++n) map.set(key_name(n), Handle(n));
    for (const std::string& key : {std::string("key-77"), std::string("new-key")}) {
        Map copy = map;
        Ledger::node_allocations = 0;
        Ledger::value_copies = 0;
        copy.set(key, Handle(0));
        EXPECT_LE(Ledger::node_allocations, 8) << key;
        EXPECT_EQ(Ledger::value_copies, 0) << key;
        Ledger::node_allocations = 0;
        copy.erase("key-5");
        EXPECT_LE(Ledger::node_allocations, 8);
    }
}

// ---- collisions, with keys whose hashes are given exactly ----

// The hash is the key's text up to '/', read as hexadecimal.
struct SpelledHash {
    std::uint64_t operator()(std::string_view key) const noexcept {
        std::uint64_t hash = 0;
        std::from_chars(key.data(), key.data() + key.find('/'), hash, 16);
        return hash;
    }
};
using SpelledMap = MapWith<SpelledHash>;

TEST_F(HamtTest, CollisionNodeHoldsEqualHashesAndMovesDownForOthers) {
    SpelledMap map;
    Model model;
    const auto put = [&](const std::string& key, int payload) {
        map.set(key, Handle(payload));
        model[key] = payload;
    };
    put("21/a", 1);
    put("21/b", 2);  // same hash: a collision node under the root's fragment 1
    put("21/c", 3);
    EXPECT_EQ(map.find("41/a"), nullptr);  // reaches the collision node with another hash
    EXPECT_FALSE(map.erase("41/a"));
    put("21/b", 20);               // overwrite inside the collision node
    put("41/d", 4);                // fragment 1 again, then 2: the collision node moves one level down
    put("c000000000000021/e", 5);  // agrees with 21 up to bit 59: nests to the last level
    put("1/f", 6);
    expect_matches(map, model);
    EXPECT_EQ(map.find("21/z"), nullptr);

    const SpelledMap before = map;
    const Model model_before = model;
    for (const char* key : {"21/b", "21/a", "41/d", "21/c", "c000000000000021/e"}) {
        EXPECT_TRUE(map.erase(key)) << key;
        model.erase(key);
        expect_matches(map, model);
        EXPECT_FALSE(map.erase(key));
    }
    expect_matches(before, model_before);
}

// ---- strong guarantee ----

enum class Sharing { owned, shared, partly_shared };

struct GuaranteeCase {
    Sharing sharing;
    const char* name;
};

class HamtStrongGuarantee : public HamtTest, public ::testing::WithParamInterface<GuaranteeCase> {};

// Replays one change with a failure injected at its first, second, ... allocation (of a node
// or a leaf) until it succeeds; each failed attempt must leave the map, and any map sharing its
// nodes, exactly as they were, with nothing leaked.
TEST_P(HamtStrongGuarantee, FailedChangeLeavesMapsUnchanged) {
    using SparseMap = MapWith<SparseHash>;
    std::mt19937_64 rng(3);
    Model model;
    const auto build = [&] {
        SparseMap map;
        for (const auto& [key, payload] : model) map.set(key, Handle(payload));
        return map;
    };
    for (int step = 0; step < 400; ++step) {
        const std::string key = key_name(rng() % 60);
        const bool erase = rng() % 3 == 0;
        const int payload = step;
        for (long fault_at = 0;; ++fault_at) {
            SparseMap map = build();
            SparseMap other;
            if (GetParam().sharing != Sharing::owned) other = map;
            if (GetParam().sharing == Sharing::partly_shared && !model.empty()) {
                map.set(model.begin()->first, Handle(model.begin()->second));  // copies one path only
            }
            Handle value(payload);
            bool failed = false;
            Faults::countdown = fault_at;
            try {
                if (erase) {
                    map.erase(key);
                } else {
                    map.set(key, std::move(value));
                }
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            Faults::countdown = -1;
            if (GetParam().sharing != Sharing::owned) expect_matches(other, model);
            if (failed) {
                expect_matches(map, model);
                continue;
            }
            if (erase) {
                model.erase(key);
            } else {
                model[key] = payload;
            }
            expect_matches(map, model);
            break;
        }
        ASSERT_FALSE(HasFailure()) << "step " << step;
        ASSERT_EQ(Ledger::live_tokens, 0);
        ASSERT_EQ(Ledger::live_blocks, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Hamt, HamtStrongGuarantee,
                         ::testing::Values(GuaranteeCase{Sharing::owned, "owned"}, GuaranteeCase{Sharing::shared, "shared"},
                                           GuaranteeCase{Sharing::partly_shared, "partly_shared"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- iteration and hashing ----

TEST_F(HamtTest, IteratorAndForEachWalkTheSameOrder) {
    static_assert(std::forward_iterator<Map::const_iterator>);
    MapWith<SparseHash> map;
    for (int n = 0; n < 300; ++n) map.set(key_name(n), Handle(n));
    std::vector<std::string> walked;
    map.for_each([&](const std::string& key, const Handle&) { walked.push_back(key); });
    std::vector<std::string> iterated;
    for (auto it = map.begin(); it != map.end(); it++) iterated.push_back(it->key);
    EXPECT_EQ(walked, iterated);
    EXPECT_EQ(walked.size(), 300U);
    EXPECT_EQ(std::distance(map.begin(), map.end()), 300);
    const Map empty;
    EXPECT_EQ(empty.begin(), empty.end());
    empty.for_each([](const std::string&, const Handle&) { ADD_FAILURE(); });
}

TEST(HamtHash, SipHashMatchesReferenceVectors) {
    const zelvo::hamt_detail::HashSeed seed{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    const std::string fifteen_bytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ((zelvo::hamt_detail::sip_hash<2, 4>(seed, "")), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ((zelvo::hamt_detail::sip_hash<2, 4>(seed, fifteen_bytes)), 0xa129ca6149be45e5ULL);
}

}  // namespace
