// Capability bits of proxies and the rules that narrow them by the zone or override of a path.
#pragma once

#include "zones/zones.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo {

using Capabilities = std::uint8_t;

namespace capability {
inline constexpr Capabilities READ = 0x01;
inline constexpr Capabilities APPEND = 0x02;
inline constexpr Capabilities UPDATE = 0x04;
inline constexpr Capabilities DELETE = 0x08;
inline constexpr Capabilities ADMIN = 0x10;
// A new proxy gets every bit but ADMIN.
inline constexpr Capabilities DEFAULT = READ | APPEND | UPDATE | DELETE;
// What ADMIN opens outside the Constant zone; bits 0x20 to 0x80 are carried but never granted.
inline constexpr Capabilities ADMIN_LENS = DEFAULT | ADMIN;
}  // namespace capability

// The byte as it appears in reprs and refusal messages: binary digits without a prefix, padded
// with zeros to at least 4 (1 -> "0001", 0 -> "0000"; 31 -> "11111" keeps all its digits).
constexpr std::string capability_bits(Capabilities caps) {
    const std::size_t width = std::max<std::size_t>(4, std::bit_width(unsigned{caps}));
    std::string bits(width, '0');
    for (std::size_t bit = 0; bit < width; ++bit) {
        if ((caps >> bit) & 1u) bits[width - 1 - bit] = '1';
    }
    return bits;
}

// Indexed by the value of Zone: Data, Signal, Meta, Heavy, Log, Constant, Private.
inline constexpr std::array<Capabilities, kZoneCount> ZONE_CAPABILITY_MASKS{
    capability::DEFAULT,
    capability::READ | capability::APPEND,
    capability::READ | capability::UPDATE,
    capability::READ | capability::UPDATE,
    capability::READ | capability::APPEND,
    capability::READ,
    0,
};
static_assert(ZONE_CAPABILITY_MASKS == std::array<Capabilities, kZoneCount>{15, 3, 5, 5, 3, 1, 0});

constexpr Capabilities zone_capability_mask(Zone zone) noexcept { return ZONE_CAPABILITY_MASKS[static_cast<std::size_t>(zone)]; }

// What a path itself lets through: its zone, and the source byte (the override registered for
// it, which replaces the zone mask whole, or else the zone mask).
struct PathAccess {
    Zone zone;
    Capabilities source;
};

inline PathAccess path_access(std::string_view path, const PhysicsOverrideTable& table = physics_override_table()) {
    const Zone zone = resolve_zone(path);
    return {zone, table.lookup(path).value_or(zone_capability_mask(zone))};
}

// --- The rules on an already classified path ---------------------------------------------

// Capabilities in force for an item or attribute write. ADMIN widens everything but the
// Constant zone, where even an ADMIN proxy gets only what its bits pass through the source.
constexpr Capabilities lens_of(Capabilities caps, PathAccess access) noexcept {
    const auto narrowed = static_cast<Capabilities>(caps & access.source);
    if (access.zone == Zone::Constant) {
        return narrowed;
    }
    return (caps & capability::ADMIN) != 0 ? capability::ADMIN_LENS : narrowed;
}

// An item or attribute read that this refuses yields None to the caller.
constexpr bool read_permitted_for(Capabilities caps, PathAccess access) noexcept {
    const bool granted = (caps & access.source & capability::READ) != 0;
    const bool admin_outside_constant = (caps & capability::ADMIN) != 0 && access.zone != Zone::Constant;
    return granted || admin_outside_constant;
}

// The byte of a child built by an item or attribute read. Unlike the lens, ADMIN passes down
// whole even into the Constant zone.
constexpr Capabilities child_capabilities_of(Capabilities parent, PathAccess access) noexcept {
    if ((parent & capability::ADMIN) != 0) {
        return capability::ADMIN_LENS;
    }
    return static_cast<Capabilities>(parent & access.source);
}

// --- The same rules on a path text, reading the override table at each call ---------------

inline Capabilities lens(Capabilities caps, std::string_view path, const PhysicsOverrideTable& table = physics_override_table()) {
    return lens_of(caps, path_access(path, table));
}

inline bool read_permitted(Capabilities caps, std::string_view path,
                           const PhysicsOverrideTable& table = physics_override_table()) {
    return read_permitted_for(caps, path_access(path, table));
}

inline Capabilities child_capabilities(Capabilities parent, std::string_view path,
                                       const PhysicsOverrideTable& table = physics_override_table()) {
    return child_capabilities_of(parent, path_access(path, table));
}

}  // namespace zelvo
