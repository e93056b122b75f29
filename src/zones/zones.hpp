// Zones of the state tree (classification of a path by its segment names) and the process-wide
// physics-override table that pins a capability byte to a path and everything below it.
#pragma once

#include "base/sync.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelvo {

// The numeric values index ZONE_CAPABILITY_MASKS, so they are fixed.
enum class Zone : std::uint8_t { Data = 0, Signal = 1, Meta = 2, Heavy = 3, Log = 4, Constant = 5, Private = 6 };

inline constexpr std::size_t kZoneCount = 7;

// The name a zone is shown under in messages ("Data", "Signal", ...).
std::string_view zone_name(Zone zone) noexcept;

// One naming rule: a segment equal to `text` (Whole), or beginning with it (Prefix; a segment
// equal to the prefix matches too). Comparisons are exact bytes, case-sensitive.
struct ZonePrefixRule {
    enum class Kind : std::uint8_t { Whole, Prefix };
    Zone zone;
    Kind kind;
    std::string_view text;

    bool matches(std::string_view segment) const noexcept {
        return kind == Kind::Whole ? segment == text : segment.substr(0, text.size()) == text;
    }
};

// No segment can match two of these rules, so their order does not matter.
inline constexpr auto ZONE_PREFIX_RULES = std::to_array<ZonePrefixRule>({
    {Zone::Signal, ZonePrefixRule::Kind::Whole, "sig"},
    {Zone::Signal, ZonePrefixRule::Kind::Prefix, "sig_"},
    {Zone::Signal, ZonePrefixRule::Kind::Prefix, "cmd_"},
    {Zone::Meta, ZonePrefixRule::Kind::Whole, "meta"},
    {Zone::Meta, ZonePrefixRule::Kind::Prefix, "meta_"},
    {Zone::Heavy, ZonePrefixRule::Kind::Whole, "heavy"},
    {Zone::Heavy, ZonePrefixRule::Kind::Prefix, "heavy_"},
    {Zone::Log, ZonePrefixRule::Kind::Whole, "log"},
    {Zone::Log, ZonePrefixRule::Kind::Prefix, "log_"},
    {Zone::Log, ZonePrefixRule::Kind::Prefix, "audit_"},
    {Zone::Constant, ZonePrefixRule::Kind::Prefix, "const_"},
    {Zone::Private, ZonePrefixRule::Kind::Prefix, "internal_"},
});

// The zone-and-override view of a path: every "[" becomes ".", every "]" is dropped, nothing else
// changes (quotes of bracketed keys stay). Segments are then the texts between dots, empty ones
// included. This is deliberately not parse_path.
std::string normalise_zone_path(std::string_view path);

// The first segment from the left that matches any rule decides; no match is Data.
Zone resolve_zone(std::string_view path);
// The zone of one segment, if a rule matches it.
std::optional<Zone> zone_of_segment(std::string_view segment) noexcept;

// The zone of the child under a key of something standing in `parent`: a zone decided above
// holds for everything below it; below the Data zone (where no rule matched yet) the key's own
// text decides, read as resolve_zone reads a path. No rule gives Data, so a Data parent has
// matched nothing. The child's path text cannot serve: the path writers put a key that holds
// path characters in the quoted bracket form, which resolve_zone reads as quoted segments.
Zone child_zone(Zone parent, std::string_view key_text);

// Path text -> capability byte. Keys are stored exactly as registered (not normalised; the empty
// text is a key like any other).
class PhysicsOverrideTable {
public:
    // Stores or replaces; does nothing once poisoned.
    void register_override(std::string path, std::uint8_t caps);
    // Removes every entry; does nothing once poisoned.
    void clear();
    // The exact text first, then the normalised path and its shorter whole-segment prefixes, longest
    // first; absent when nothing matches or the table is poisoned.
    std::optional<std::uint8_t> lookup(std::string_view path) const;
    // No override is registered: every path's source is its zone's mask.
    bool empty() const noexcept { return entries_.load(std::memory_order_acquire) == 0; }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    using Map = std::unordered_map<std::string, std::uint8_t, TextHash, std::equal_to<>>;

    static std::optional<std::uint8_t> find(const Map& overrides, std::string_view path);

protected:
    // Shared with tests that need to poison the table the way an internal fault would.
    mutable Guarded<Map> overrides_;
    // The number of entries, written under the lock, read without it to skip an empty table.
    std::atomic<std::size_t> entries_{0};
};

// The one table of the process, created empty on first use.
PhysicsOverrideTable& physics_override_table();

void register_physics_override(std::string path, std::uint8_t caps);
void clear_physics_overrides();
std::optional<std::uint8_t> physics_override_for(std::string_view path);

}  // namespace zelvo
