// Tests of zone classification, the physics-override table and the capability rules built on them.
#include "base/fault.hpp"
#include "zones/capabilities.hpp"
#include "zones/zones.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using zelvo::Capabilities;
using zelvo::PhysicsOverrideTable;
using zelvo::resolve_zone;
using zelvo::Zone;

struct ZoneCase {
    std::string path;
    Zone expected;
};

// Every failing case prints its path, since one test checks many.
void expect_zones(const std::vector<ZoneCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_zone(c.path), c.expected) << "path: " << c.path;
    }
}

TEST(ZonesResolve, SegmentRules) {
    // Matching is exact and case-sensitive. sig, meta, heavy and log match on their own or
    // followed by "_". cmd_, audit_, const_ and internal_ match only with the "_". Anything else
    // is Data, including plurals and longer words such as metadata or logs.
    expect_zones({
        {"sig", Zone::Signal},
        {"sig_", Zone::Signal},
        {"sig_x", Zone::Signal},
        {"cmd_", Zone::Signal},
        {"cmd_run", Zone::Signal},
        {"cmd", Zone::Data},
        {"signal", Zone::Data},
        {"signals", Zone::Data},
        {"xsig", Zone::Data},
        {"meta", Zone::Meta},
        {"meta_", Zone::Meta},
        {"meta_x", Zone::Meta},
        {"metadata", Zone::Data},
        {"Meta", Zone::Data},
        {"META", Zone::Data},
        {"heavy", Zone::Heavy},
        {"heavy_blob", Zone::Heavy},
        {"heavyweight", Zone::Data},
        {"log", Zone::Log},
        {"log_1", Zone::Log},
        {"audit_trail", Zone::Log},
        {"audit", Zone::Data},
        {"logs", Zone::Data},
        {"logger", Zone::Data},
        {"const_", Zone::Constant},
        {"const_pi", Zone::Constant},
        {"const", Zone::Data},
        {"internal_", Zone::Private},
        {"internal_cache", Zone::Private},
        {"internal", Zone::Data},
        {"Sig", Zone::Data},
    });
}

TEST(ZonesResolve, FirstMatchingSegmentOfTheNormalisedPathDecides) {
    // "." and "[" split segments, "]" is dropped and quotes stay. The first segment that names a
    // zone decides, so meta.sig_x is Meta and x[sig is Signal. a]sig reads as the single segment
    // asig, which is Data.
    expect_zones({
        {"", Zone::Data},
        {"...", Zone::Data},
        {"x.y", Zone::Data},
        {"a.sig_x", Zone::Signal},
        {"meta.sig_x", Zone::Meta},
        {"sig_x.meta", Zone::Signal},
        {"const_x.internal_y", Zone::Constant},
        {"data.heavy_blob", Zone::Heavy},
        {"x[heavy_blob]", Zone::Heavy},
        {"x['heavy_blob']", Zone::Data},  // quotes stay part of the segment
        {"[meta]", Zone::Meta},
        {"a[0].log", Zone::Log},
        {"x[sig", Zone::Signal},
        {"si]g", Zone::Signal},  // "]" is removed, not a separator
        {"a]sig", Zone::Data},
        {"a..internal_k", Zone::Private},
    });
}

TEST(ZonesChild, AZoneDecidedAboveHoldsElseTheKeysOwnTextDecides) {
    struct Case {
        Zone parent;
        std::string key;
        Zone expected;
    };
    // Under Data the key's text is resolved like a path, so keys that would be quoted when written
    // as a child path still give their zone. Under any other zone the parent's zone is kept.
    const std::vector<Case> cases = {
        {Zone::Data, "x", Zone::Data},
        {Zone::Data, "", Zone::Data},
        {Zone::Data, "meta", Zone::Meta},
        // Keys that the child path writers quote: their own text still names the zone.
        {Zone::Data, "internal_a.b", Zone::Private},
        {Zone::Data, "internal_a]", Zone::Private},
        {Zone::Data, "internal_a['x']", Zone::Private},
        {Zone::Data, "internal_a\\", Zone::Private},
        {Zone::Data, "internal_a\"", Zone::Private},
        {Zone::Data, "const_a']", Zone::Constant},
        {Zone::Data, "const_[0]", Zone::Constant},
        {Zone::Data, "sig.x", Zone::Signal},
        // The key's text is read as a path is: its first matching segment decides.
        {Zone::Data, "x.log_y", Zone::Log},
        {Zone::Data, "meta_a.sig_b", Zone::Meta},
        {Zone::Data, "'heavy_b'", Zone::Data},
        {Zone::Data, "[heavy_b]", Zone::Heavy},
        // Below a decided zone, no key changes it.
        {Zone::Meta, "sig_x", Zone::Meta},
        {Zone::Constant, "x", Zone::Constant},
        {Zone::Private, "heavy_x.y", Zone::Private},
        {Zone::Heavy, "", Zone::Heavy},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelvo::child_zone(c.parent, c.key), c.expected) << zelvo::zone_name(c.parent) << " / " << c.key;
    }
}

// A path joined with "." reads, segment by segment, as its parts do, so a zone worked out for the
// joined text (as a guard does for its access paths) is the one child_zone hands down.
TEST(ZonesChild, AgreesWithTheTextOfADottedJoin) {
    // 12 × 12 = 144 pairs, covering empty parts, brackets, quotes and dots inside a part.
    const std::vector<std::string> parts = {"",        "x",           "sig",    "a]sig", "meta_y", "x[log_z",
                                            "'heavy'", "internal_.k", "a.b[c]", "[0]",   "const_", "y]"};
    for (const auto& parent : parts) {
        for (const auto& key : parts) {
            // The two agree because a Data parent has no segment naming a zone. The first such
            // segment of the joined text then lies in the key's part.
            EXPECT_EQ(zelvo::child_zone(resolve_zone(parent), key), resolve_zone(parent + "." + key)) << parent << " . " << key;
        }
    }
}

TEST(ZonesResolve, NamesAndMasksFollowTheZoneValues) {
    const std::vector<std::pair<Zone, std::string>> names = {
        {Zone::Data, "Data"}, {Zone::Signal, "Signal"},     {Zone::Meta, "Meta"},       {Zone::Heavy, "Heavy"},
        {Zone::Log, "Log"},   {Zone::Constant, "Constant"}, {Zone::Private, "Private"},
    };
    for (const auto& [zone, name] : names) {
        EXPECT_EQ(zelvo::zone_name(zone), name);
    }
    // Indexed by each zone's numeric value, which the cast assumes runs from 0 to 6 in the order
    // of the names above.
    const std::vector<Capabilities> masks = {15, 3, 5, 5, 3, 1, 0};
    for (std::size_t value = 0; value < masks.size(); ++value) {
        EXPECT_EQ(zelvo::zone_capability_mask(static_cast<Zone>(value)), masks[value]) << "zone " << value;
    }
}

// --- Override table ----------------------------------------------------------------------

struct LookupCase {
    std::string path;
    std::optional<std::uint8_t> expected;
};

void expect_lookups(const PhysicsOverrideTable& table, const std::vector<LookupCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(table.lookup(c.path), c.expected) << "path: " << c.path;
    }
}

// A registration covers a path whose normalised segments start with its own. a.b.c, a.b[0].x and
// a[b] reach a.b, and so does a.b. with its trailing empty segment, but a.bc does not.
TEST(ZonesOverride, LongestWholeSegmentPrefixWins) {
    PhysicsOverrideTable table;
    table.register_override("a.b", 3);
    expect_lookups(table, {
                              {"a.b", 3},
                              {"a.b.c", 3},
                              {"a.b[0].x", 3},
                              {"a[b]", 3},
                              {"a.b.", 3},
                              {"a.bc", std::nullopt},
                              {"a", std::nullopt},
                              {"b", std::nullopt},
                              {"", std::nullopt},
                          });
    // The longer match wins for paths below a.b.c. a.b.x still gets the shorter a.b.
    table.register_override("a.b.c", 1);
    expect_lookups(table, {{"a.b.c.d", 1}, {"a.b.c", 1}, {"a.b.x", 3}});
}

TEST(ZonesOverride, RegisteredTextsAreNotNormalised) {
    PhysicsOverrideTable table;
    table.register_override("a[0]", 7);
    // Only the exact text reaches it: the prefixes of a[0].x are a.0.x, a.0 and a.
    expect_lookups(table, {{"a[0]", 7}, {"a[0].x", std::nullopt}, {"a.0", std::nullopt}});
}

TEST(ZonesOverride, EmptyPathCoversPathsWithAnEmptyFirstSegment) {
    PhysicsOverrideTable table;
    // "" matches paths whose first normalised segment is empty, such as ".x" and "[0]", but not
    // "x" or "x.".
    table.register_override("", 9);
    expect_lookups(table, {{"", 9}, {".x", 9}, {"[0]", 9}, {"x", std::nullopt}, {"x.", std::nullopt}});
}

TEST(ZonesOverride, ReplaceAndClear) {
    PhysicsOverrideTable table;
    table.register_override("p", 2);
    // Registering the same path again replaces its value. 0 and 255 are stored as given.
    table.register_override("p", 0);
    table.register_override("q", 255);
    expect_lookups(table, {{"p", 0}, {"q", 255}});
    table.clear();
    expect_lookups(table, {{"p", std::nullopt}, {"q", std::nullopt}});
}

// Poisons its table the way an internal fault during a locked operation would.
class FaultedOverrideTable : public PhysicsOverrideTable {
public:
    // The guard from overrides_ is still held while the Fault leaves the method, which is how this
    // test poisons the lock.
    void fault_while_locked() {
        const auto overrides = overrides_.lock();
        throw zelvo::Fault("internal fault");
    }
};

TEST(ZonesOverride, PoisonedTableIgnoresWritesAndFindsNothing) {
    FaultedOverrideTable table;
    table.register_override("a", 5);
    ASSERT_EQ(table.lookup("a"), 5);
    EXPECT_THROW(table.fault_while_locked(), zelvo::Fault);
    // After the fault lookups return nothing, even for a key registered before.
    expect_lookups(table, {{"a", std::nullopt}, {"a.b", std::nullopt}});
    // Writes and clear on the poisoned table throw nothing and have no effect: b stays absent.
    table.register_override("b", 6);
    table.clear();
    expect_lookups(table, {{"b", std::nullopt}});
}

// The process-wide table behind the module functions and the default arguments of the rules.
class ZonesGlobalOverrides : public ::testing::Test {
protected:
    // Clearing in both SetUp and TearDown keeps each test, and any later test, clear of this
    // global table's earlier contents.
    void SetUp() override { zelvo::clear_physics_overrides(); }
    void TearDown() override { zelvo::clear_physics_overrides(); }
};

TEST_F(ZonesGlobalOverrides, ModuleFunctionsShareOneTable) {
    // One registration is seen by the free lookup, the table accessor and the rules called without
    // a table.
    zelvo::register_physics_override("internal_k", 1);
    EXPECT_EQ(zelvo::physics_override_for("internal_k.x"), 1);
    EXPECT_EQ(zelvo::physics_override_table().lookup("internal_k"), 1);
    // internal_k is Private, and its mask of 0 would refuse the read, so the override of 1 is what
    // permits it. Once cleared, the read is refused.
    EXPECT_TRUE(zelvo::read_permitted(15, "internal_k"));
    EXPECT_EQ(zelvo::lens(15, "internal_k"), 1);
    zelvo::clear_physics_overrides();
    EXPECT_EQ(zelvo::physics_override_for("internal_k"), std::nullopt);
    EXPECT_FALSE(zelvo::read_permitted(15, "internal_k"));
}

// --- Capability rules --------------------------------------------------------------------

struct CapabilityCase {
    Capabilities caps;
    std::string path;
    std::optional<std::uint8_t> override_at_path;
    Capabilities lens;
    bool read;
    Capabilities child;
};

TEST(ZonesCapabilities, LensReadAndChildOverZonesAndOverrides) {
    const std::optional<std::uint8_t> none;
    // In the rows below, read equals bit 0 of the lens. The child mask equals the lens except when
    // caps carries 0x10, where it is 0x1F. Worked row: 15 at sig_x meets the Signal mask 3, giving
    // lens 3. An override takes the place of the zone mask, so internal_x with 1 gives lens 1.
    const std::vector<CapabilityCase> cases = {
        // caps  path            override  lens  read   child
        {15, "x", none, 15, true, 15},
        {15, "sig_x", none, 3, true, 3},
        {15, "meta", none, 5, true, 5},
        {15, "heavy_b", none, 5, true, 5},
        {15, "log", none, 3, true, 3},
        {15, "const_x", none, 1, true, 1},
        {15, "internal_x", none, 0, false, 0},
        {15, "internal_x", 1, 1, true, 1},
        {0x02, "x", none, 2, false, 2},
        {0xE3, "x", none, 3, true, 3},  // high bits carried, never granted
        {0x10, "x", none, 0x1F, true, 0x1F},
        {0x10, "internal_x", none, 0x1F, true, 0x1F},
        {0x10, "const_x", none, 0, false, 0x1F},
        {0x1F, "const_x", none, 1, true, 0x1F},
        {0x1F, "const_x", 0x0E, 0x0E, false, 0x1F},
        {15, "const_x", 4, 4, false, 4},
        {15, "x", 0, 0, false, 0},
        {0x1F, "x", 0, 0x1F, true, 0x1F},
        {0xFF, "x", none, 0x1F, true, 0x1F},
        {0xFF, "const_x", none, 1, true, 0x1F},
        {15, "x", 0xFF, 15, true, 15},
    };
    for (const auto& c : cases) {
        // A fresh table per row keeps overrides from leaking between rows, and passing it
        // explicitly keeps the global table out.
        PhysicsOverrideTable table;
        if (c.override_at_path) {
            table.register_override(c.path, *c.override_at_path);
        }
        const std::string label = "caps " + std::to_string(c.caps) + " at " + c.path;
        EXPECT_EQ(zelvo::lens(c.caps, c.path, table), c.lens) << label;
        EXPECT_EQ(zelvo::read_permitted(c.caps, c.path, table), c.read) << label;
        EXPECT_EQ(zelvo::child_capabilities(c.caps, c.path, table), c.child) << label;
    }
}

TEST(ZonesCapabilities, BitsAreBinaryPaddedToFour) {
    // Values print in binary with at least four digits. Wider values print all their digits.
    const std::vector<std::pair<Capabilities, std::string>> cases = {
        {0, "0000"},   {1, "0001"},   {5, "0101"},        {8, "1000"},        {15, "1111"},
        {16, "10000"}, {31, "11111"}, {0x80, "10000000"}, {0xFF, "11111111"},
    };
    for (const auto& [caps, bits] : cases) EXPECT_EQ(zelvo::capability_bits(caps), bits) << int(caps);
}

TEST(ZonesCapabilities, OverrideReachesChildPathsBelowIt) {
    PhysicsOverrideTable table;
    // a.b[0] and a.b.c lie below a.b. a.bc has the different segment bc, so its child capabilities
    // stay 15.
    table.register_override("a.b", 4);
    EXPECT_EQ(zelvo::lens(15, "a.b[0]", table), 4);
    EXPECT_FALSE(zelvo::read_permitted(15, "a.b.c", table));
    EXPECT_EQ(zelvo::child_capabilities(15, "a.bc", table), 15);
}

}  // namespace
