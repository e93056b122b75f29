// The persistent map's default key hash: SipHash-1-3 keyed with a seed drawn once per process.
//
// The map takes any noexcept callable from string_view to uint64_t as its hasher (the tests give
// it ones that force collisions); this is the one it uses otherwise. The seed makes hashes, and
// with them the order of iteration, differ from one process to the next.
#pragma once

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>

#include <sys/random.h>

namespace zelvo {

namespace hamt_detail {

using HashSeed = std::array<std::uint64_t, 2>;

inline std::uint64_t load_little_endian(const unsigned char* bytes, std::size_t count) noexcept {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
    return word;
}

// SipHash (Aumasson and Bernstein), a keyed hash that stays uniform for keys chosen by someone
// who does not know the seed, so no caller can force every key into one collision node.
template <int CompressionRounds, int FinalisationRounds>
std::uint64_t sip_hash(const HashSeed& seed, std::string_view text) noexcept {
    std::uint64_t v0 = seed[0] ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = seed[1] ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = seed[0] ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = seed[1] ^ 0x7465646279746573ULL;
    // One SipRound, laid out as the reference describes it: four half-rounds, one a line.
    // clang-format off
  const auto round = [&]() noexcept {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
    // clang-format on
    const auto absorb = [&](std::uint64_t word) noexcept {
        v3 ^= word;
        for (int i = 0; i < CompressionRounds; ++i) round();
        v0 ^= word;
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t whole = text.size() & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) absorb(load_little_endian(bytes + i, 8));
    absorb(load_little_endian(bytes + whole, text.size() - whole) | (std::uint64_t{text.size()} << 56));
    v2 ^= 0xff;
    for (int i = 0; i < FinalisationRounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

inline HashSeed seed_from_random_device() noexcept {
    try {
        std::random_device device("/dev/urandom");
        HashSeed seed{};
        for (auto& word : seed) word = (std::uint64_t{device()} << 32) | device();
        return seed;
    } catch (...) {
        // No OS randomness at all: maps still work, they only lose their defence against keys
        // chosen to collide.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        static const char anchor = 0;  // its address varies from run to run with ASLR
        return {static_cast<std::uint64_t>(now), reinterpret_cast<std::uintptr_t>(&anchor)};
    }
}

inline HashSeed draw_seed() noexcept {
    HashSeed seed{};
    auto* out = reinterpret_cast<unsigned char*>(seed.data());
    std::size_t filled = 0;
    while (filled < sizeof seed) {
        const ssize_t got = ::getrandom(out + filled, sizeof seed - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return seed_from_random_device();
        }
    }
    return seed;
}

// Drawn once per process, on first use, and shared by every map.
inline const HashSeed& process_seed() noexcept {
    static const HashSeed seed = draw_seed();
    return seed;
}

}  // namespace hamt_detail

// The default key hash: SipHash-1-3 keyed with the per-process seed.
struct SeededStringHash {
    std::uint64_t operator()(std::string_view text) const noexcept {
        return hamt_detail::sip_hash<1, 3>(hamt_detail::process_seed(), text);
    }
};

}  // namespace zelvo
