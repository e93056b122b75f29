// Zone classification of paths and the physics-override table.
#include "zones/zones.hpp"

#include <algorithm>
#include <utility>

namespace zelvo {
namespace {

constexpr std::array<std::string_view, kZoneCount> ZONE_NAMES{
    "Data", "Signal", "Meta", "Heavy", "Log", "Constant", "Private",
};

// The bytes some rule's text begins with: most segments are told apart by their first byte.
constexpr std::array<bool, 256> kRuleFirstBytes = [] {
    std::array<bool, 256> first{};
    for (const ZonePrefixRule& rule : ZONE_PREFIX_RULES) first[static_cast<unsigned char>(rule.text.front())] = true;
    return first;
}();

}  // namespace

std::optional<Zone> zone_of_segment(std::string_view segment) noexcept {
    if (segment.empty() || !kRuleFirstBytes[static_cast<unsigned char>(segment.front())]) return std::nullopt;
    const auto rule = std::find_if(ZONE_PREFIX_RULES.begin(), ZONE_PREFIX_RULES.end(), [segment](const ZonePrefixRule& r) {
        return r.text.front() == segment.front() && r.matches(segment);
    });
    if (rule == ZONE_PREFIX_RULES.end()) {
        return std::nullopt;
    }
    return rule->zone;
}

namespace {

// A poisoned table is never reported: the work is skipped, as if nothing were registered. Only
// taking the lock is tried, so a fault of the work itself still propagates (and poisons).
template <class Value, class Work>
void unless_poisoned(Guarded<Value>& guarded, Work&& work) {
    std::optional<typename Guarded<Value>::Lock> lock;
    try {
        lock.emplace(guarded);
    } catch (const PoisonedLock&) {
        return;
    }
    std::forward<Work>(work)(**lock);
}

}  // namespace

std::string_view zone_name(Zone zone) noexcept {
    const auto value = static_cast<std::size_t>(zone);
    return value < ZONE_NAMES.size() ? ZONE_NAMES[value] : std::string_view("Unknown");
}

std::string normalise_zone_path(std::string_view path) {
    std::string normalised;
    normalised.reserve(path.size());
    for (const char c : path) {
        if (c == '[') {
            normalised += '.';
        } else if (c != ']') {
            normalised += c;
        }
    }
    return normalised;
}

namespace {

// A segment runs up to the next '.' or '['; a ']' inside it is dropped, not a separator.
std::optional<Zone> zone_of_piece(std::string_view piece) {
    if (piece.find(']') == std::string_view::npos) return zone_of_segment(piece);  // the common case: no copy
    std::string segment;
    for (const char c : piece)
        if (c != ']') segment += c;
    return zone_of_segment(segment);
}

}  // namespace

// One pass over the text, without a normalised copy: "[" and "." both end a segment and "]" is
// left out of it, exactly as the normalised form would cut it.
Zone resolve_zone(std::string_view path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '.' && path[i] != '[') continue;
        if (const auto zone = zone_of_piece(path.substr(start, i - start))) return *zone;
        start = i + 1;
    }
    return Zone::Data;
}

Zone child_zone(Zone parent, std::string_view key_text) { return parent != Zone::Data ? parent : resolve_zone(key_text); }

void PhysicsOverrideTable::register_override(std::string path, std::uint8_t caps) {
    unless_poisoned(overrides_, [&](Map& overrides) {
        overrides.insert_or_assign(std::move(path), caps);
        entries_.store(overrides.size(), std::memory_order_release);
    });
}

void PhysicsOverrideTable::clear() {
    unless_poisoned(overrides_, [&](Map& overrides) {
        overrides.clear();
        entries_.store(0, std::memory_order_release);
    });
}

std::optional<std::uint8_t> PhysicsOverrideTable::lookup(std::string_view path) const {
    // Nearly every process registers no override: then a lookup takes no lock at all.
    if (entries_.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::optional<std::uint8_t> found;
    unless_poisoned(overrides_, [&](const Map& overrides) { found = find(overrides, path); });
    return found;
}

// Prefixes are cut at dots of the normalised text only, so an override for a.b reaches a.b.c and
// a.b[0] but never a.bc.
std::optional<std::uint8_t> PhysicsOverrideTable::find(const Map& overrides, std::string_view path) {
    const auto exact = [&overrides](std::string_view text) -> std::optional<std::uint8_t> {
        const auto entry = overrides.find(text);
        return entry == overrides.end() ? std::nullopt : std::optional(entry->second);
    };
    if (const auto hit = exact(path)) {
        return hit;
    }
    const std::string normalised = normalise_zone_path(path);
    std::string_view prefix = normalised;
    while (true) {
        if (const auto hit = exact(prefix)) {
            return hit;
        }
        const std::size_t dot = prefix.rfind('.');
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        prefix = prefix.substr(0, dot);
    }
}

// Never destroyed: a thread still running while the process exits may look an override up.
PhysicsOverrideTable& physics_override_table() {
    static PhysicsOverrideTable* const table = new PhysicsOverrideTable();
    return *table;
}

void register_physics_override(std::string path, std::uint8_t caps) {
    physics_override_table().register_override(std::move(path), caps);
}

void clear_physics_overrides() { physics_override_table().clear(); }

std::optional<std::uint8_t> physics_override_for(std::string_view path) { return physics_override_table().lookup(path); }

}  // namespace zelvo
