// Fuzzes the persistent map against std::unordered_map.
//
// The input is a program over a few versions of one map, each kept beside a model of what it
// must hold. Its first 16 bytes give the hashes of the 16 keys the program uses: each bit of a
// byte sets one bit of the hash, and those bits sit in levels 0, 1, 6, 11 and 12 of the trie, so
// keys share fragments, nest into chains down to the last level and collide outright whenever
// two bytes are equal. The rest is a sequence of operations of two bytes each: what to do and to
// which version (the first byte), and a key or a version slot (the second).
//   set    the key to a fresh value          erase  the key; what it returns is checked
//   find   the key; the value is checked     fork   copy the version into a slot, new or taken
//   drop   the version                       check  the whole version
// A whole check compares the size, a lookup of every key, and iteration as a set: each entry
// once, exactly the model's, in the order for_each walks. Every version gets one when it is
// dropped or overwritten and at the end; after the maps are gone no value may be alive.
//
// The maps count their nodes as the extension module's do (PlainRefCount); the two policies
// differ only in how a count is kept, never in what the map does with it.
#include "structures/hamt.hpp"

#include "fuzz_check.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using zelvo::fuzz::expect;

constexpr std::size_t key_count = 16;
constexpr std::size_t max_versions = 6;

// The hash is the key's first eight bytes: every key here starts with its hash.
struct SpelledHash {
    std::uint64_t operator()(std::string_view key) const noexcept {
        std::uint64_t hash = 0;
        std::memcpy(&hash, key.data(), std::min(key.size(), sizeof hash));
        return hash;
    }
};

// Bit i of a shape sets hash bit shape_bits[i]: two in level 0, two in level 1, one in level 6,
// one in level 11 and two in the four bits of level 12.
constexpr std::array<unsigned, 8> shape_bits = {0, 4, 5, 9, 30, 59, 60, 63};

std::uint64_t hash_of_shape(std::uint8_t shape) {
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < shape_bits.size(); ++i) {
        if (shape & (1U << i)) hash |= std::uint64_t{1} << shape_bits[i];
    }
    return hash;
}

// The hash, then a letter that tells keys of equal hashes apart.
std::string make_key(std::uint64_t hash, std::size_t index) {
    std::string key(sizeof hash, '\0');
    std::memcpy(key.data(), &hash, sizeof hash);
    key += static_cast<char>('a' + index);
    return key;
}

std::string describe(std::string_view key) {
    char text[64];
    std::snprintf(text, sizeof text, "key %c, hash %016llx", key.back(), static_cast<unsigned long long>(SpelledHash{}(key)));
    return text;
}

// A value on the heap, as a stored reference is: reading one the map has released is a
// use after free, and the count of those alive shows one leaked or released twice.
class Value {
public:
    static inline long alive = 0;

    explicit Value(int payload) : payload_(std::make_unique<int>(payload)) { ++alive; }
    Value(Value&&) noexcept = default;
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            release();
            payload_ = std::move(other.payload_);
        }
        return *this;
    }
    ~Value() { release(); }

    int payload() const { return *payload_; }

private:
    void release() noexcept {
        if (payload_) --alive;
        payload_.reset();
    }

    std::unique_ptr<int> payload_;
};

using Map = zelvo::PersistentMap<Value, SpelledHash, std::allocator<std::byte>, zelvo::PlainRefCount>;
using Model = std::unordered_map<std::string, int>;
using Keys = std::array<std::string, key_count>;

struct Version {
    Map map;
    Model model;
};

void check_find(const Version& version, const std::string& key) {
    const Value* found = version.map.find(key);
    const auto expected = version.model.find(key);
    expect((found != nullptr) == (expected != version.model.end()), "find agrees with the model on presence", describe(key));
    if (found) expect(found->payload() == expected->second, "find returns the value last set", describe(key));
}

void check_size(const Version& version) {
    expect(version.map.size() == version.model.size() && version.map.empty() == version.model.empty(),
           "size agrees with the model");
}

void check_whole(const Version& version, const Keys& keys) {
    check_size(version);
    for (const std::string& key : keys) check_find(version, key);
    Model seen;
    std::vector<const std::string*> order;
    for (const auto& [key, value] : version.map) {
        expect(seen.emplace(key, value.payload()).second, "iteration visits each entry once", describe(key));
        order.push_back(&key);
    }
    expect(seen == version.model, "iteration visits exactly the model's entries");
    std::size_t walked = 0;
    version.map.for_each([&](const std::string& key, const Value&) {
        expect(walked < order.size() && order[walked] == &key, "for_each walks in the iterator's order", describe(key));
        ++walked;
    });
    expect(walked == order.size(), "for_each walks every entry the iterator visits");
}

// Bytes in order; zeros once the input is spent.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
    bool done() const noexcept { return next_ >= size_; }
    std::uint8_t byte() noexcept { return next_ < size_ ? data_[next_++] : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t next_ = 0;
};

enum class Op : std::uint8_t { set, erase, find, fork, drop, check };
constexpr unsigned op_count = 6;

// A copy of `from` into `slot`: a new version past the last one, else over the one there, which
// is checked before it goes. Copying a version onto itself is one of the cases.
void fork(std::vector<Version>& versions, std::size_t from, std::size_t slot, const Keys& keys) {
    if (slot >= versions.size()) {
        Version copy = versions[from];
        versions.push_back(std::move(copy));
        return;
    }
    check_whole(versions[slot], keys);
    versions[slot] = versions[from];
}

void drop(std::vector<Version>& versions, std::size_t at, const Keys& keys) {
    if (versions.size() == 1) return;  // the program always has a version to work on
    check_whole(versions[at], keys);
    versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(at));
}

void run(Reader& input) {
    Keys keys;
    for (std::size_t i = 0; i < key_count; ++i) keys[i] = make_key(hash_of_shape(input.byte()), i);
    std::vector<Version> versions(1);
    int next_payload = 0;
    while (!input.done()) {
        const std::uint8_t code = input.byte();
        const std::uint8_t operand = input.byte();
        const std::size_t at = code / op_count % versions.size();
        Version& version = versions[at];
        const std::string& key = keys[operand % key_count];
        switch (static_cast<Op>(code % op_count)) {
        case Op::set:
            version.map.set(key, Value(next_payload));
            version.model[key] = next_payload++;
            check_size(version);
            break;
        case Op::erase:
            expect(version.map.erase(key) == (version.model.erase(key) == 1), "erase reports whether the key was there",
                   describe(key));
            check_size(version);
            break;
        case Op::find:
            check_find(version, key);
            break;
        case Op::fork:
            fork(versions, at, operand % max_versions, keys);
            break;
        case Op::drop:
            drop(versions, at, keys);
            break;
        case Op::check:
            check_whole(version, keys);
            break;
        }
    }
    for (const Version& version : versions) check_whole(version, keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader input(data, size);
    run(input);
    expect(Value::alive == 0, "every value is released once, when the last map holding it goes");
    return 0;
}
