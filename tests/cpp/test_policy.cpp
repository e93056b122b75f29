// Tests of guard policies: the rule relation, interning, the strict-input check and the access
// decisions.
#include "guards/policy.hpp"

#include <gtest/gtest.h>

#include "watchdog.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using Rules = std::vector<std::string>;

using testing::Watchdog;

GuardPolicy policy(Rules inputs, Rules outputs, bool strict = false) {
    return GuardPolicy{.inputs = std::move(inputs), .outputs = std::move(outputs), .strict = strict};
}

// ---- the rule relation ---------------------------------------------------------------------

TEST(GuardRuleMatch, Table) {
    // One row of the match table: the rule, the path it is tried against, and whether
    // `rule_matches_path` must report a match.
    struct Case {
        std::string rule;
        std::string path;
        bool matches;
    };
    // A rule matches its own path, anything below it, and each of its ancestors, so "domain.user"
    // opens "domain" as well as "domain.user[0]". A longer name does not match: "a" against "ab"
    // fails because the byte after the shared prefix is neither "." nor "[".
    const Case cases[] = {
        // the path itself, below it by key, index or bracketed key, and its ancestors
        {"domain.user", "domain.user", true},
        {"domain.user", "domain.user.name", true},
        {"domain.user", "domain.user[0]", true},
        {"domain.user", "domain.user['x']", true},
        {"domain.user", "domain", true},
        {"a.b.c", "a", true},
        {"a", "a.b.c", true},
        {"items.first", "items", true},
        // longer names are other names
        {"domain.user", "domain.users", false},
        {"domain.user", "domain.use", false},
        {"domain.user", "domain.user_name", false},
        {"a", "ab", false},
        {"a", "a_b", false},
        // an index rule does not open the list it indexes
        {"items[0]", "items[0]", true},
        {"items[0]", "items[0].x", true},
        {"items[0]", "items[0][1]", true},
        {"items[0]", "items", false},
        {"items[0]", "items[1]", false},
        {"items[0]", "items[0]x", false},
        {"[0]", "", false},
        // rules are not parsed: spellings of one key are different rules, case matters
        {"a.b", "a['b']", false},
        {"a['b']", "a[b]", false},
        {"a.b", "a[b]", false},
        {"A", "a", false},
        {"a.b", "a.B", false},
        // no wildcards
        {"a.*", "a.b", false},
        {"*", "a", false},
        {"a.*", "a.*", true},
        {"a", "a.*", true},
        // trailing and empty separators are bytes like any other
        {"a", "a.", true},
        {"a.", "a", true},
        {"a", "a[", true},
        // the empty rule matches the empty path and paths that begin with a separator
        {"", "", true},
        {"", ".x", true},
        {"", "[0]", true},
        {"", "x", false},
        {".x", "", true},
        // byte-exact: NUL and non-ASCII bytes compare as themselves
        {std::string("a\0", 2), std::string("a\0.x", 4), true},
        {"a", std::string("a\0.x", 4), false},
        {std::string("a\0b", 3), "a", false},
        {"\xc3\xbc", "\xc3\xbc.x", true},
        {"\xc3\xbc", "u.x", false},
    };
    // Every row is checked even after a failure, and the message names the rule and the path,
    // since a table row has no name of its own.
    for (const Case& c : cases) {
        EXPECT_EQ(rule_matches_path(c.rule, c.path), c.matches) << "rule '" << c.rule << "' path '" << c.path << "'";
    }
}

// Every pair of short texts over the bytes that matter, against the relation said another way:
// with a dot appended to both, one must be a prefix of the other (equal, ancestor, or below by
// a key), or the path continues the rule with "[".
TEST(GuardRuleMatch, AgreesWithAModelOnEveryShortPair) {
    // The texts hold every string of length 0 to 4 over the four bytes 'a', '.', '[' and ']'. That
    // is 1 + 4 + 16 + 64 + 256 = 341 texts, so 116281 ordered pairs.
    std::vector<std::string> texts{""};
    for (std::size_t begin = 0, length = 1; length <= 4; ++length) {
        // `end` is fixed before appending, so each pass extends only the strings made by the
        // previous pass, one byte longer, and never the strings it is adding. `begin` then moves
        // to the first string of the new layer.
        const std::size_t end = texts.size();
        for (std::size_t i = begin; i < end; ++i) {
            for (const char c : {'a', '.', '[', ']'}) texts.push_back(texts[i] + c);
        }
        begin = end;
    }
    // A worked case is rule "a" with path "a.b": "a.b." starts with "a.", so they match. With path
    // "ab", neither "a." nor "ab." starts with the other, and "ab" does not start with "a[", so
    // they do not. The empty rule matches "[0]" only through the third clause.
    const auto model = [](const std::string& rule, const std::string& path) {
        const std::string dotted_rule = rule + ".";
        const std::string dotted_path = path + ".";
        return dotted_rule.starts_with(dotted_path) || dotted_path.starts_with(dotted_rule) || path.starts_with(rule + "[");
    };
    for (const std::string& rule : texts) {
        for (const std::string& path : texts) {
            // ASSERT stops at the first disagreement, so one broken case cannot print over a
            // hundred thousand failures.
            ASSERT_EQ(rule_matches_path(rule, path), model(rule, path)) << "rule '" << rule << "' path '" << path << "'";
        }
    }
}

// ---- interning -----------------------------------------------------------------------------

TEST(GuardPolicyIntern, OneDeclarationOneRecord) {
    // Interning the same inputs, outputs and strict flag twice returns the same shared record, not
    // an equal copy. The cache then holds one entry.
    GuardPolicyCache cache;
    const SharedGuardPolicy first = cache.intern({"a", "b"}, {"c"}, true);
    const SharedGuardPolicy second = cache.intern({"a", "b"}, {"c"}, true);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->id, second->id);
    EXPECT_EQ(first->inputs, (Rules{"a", "b"}));
    EXPECT_EQ(first->outputs, (Rules{"c"}));
    EXPECT_TRUE(first->strict);
    EXPECT_EQ(cache.size(), 1u);
}

// Each declaration differs from the base in one way: rule order, a duplicate rule, the flag, where
// rules sit, or how their bytes are split between rules. The "joined" and "split" rows fail unless
// the key keeps rule boundaries, and the duplicate row fails if rules are deduplicated.
TEST(GuardPolicyIntern, EveryDifferenceInTheDeclarationIsADifferentRecord) {
    struct Declaration {
        const char* what;
        Rules inputs;
        Rules outputs;
        bool strict;
    };
    const std::vector<Declaration> declarations{
        {"base", {"a", "b"}, {"c"}, false},
        {"other order", {"b", "a"}, {"c"}, false},
        {"one duplicate more", {"a", "b", "b"}, {"c"}, false},
        {"strict", {"a", "b"}, {"c"}, true},
        {"rule moved to the outputs", {"a"}, {"b", "c"}, false},
        {"rules joined", {"ab"}, {"c"}, false},
        {"rules split differently", {"a", "bc"}, {}, false},
        {"rules split differently again", {"ab", "c"}, {}, false},
        {"nothing declared", {}, {}, false},
        {"the empty input", {""}, {}, false},
        {"the empty output", {}, {""}, false},
        {"a NUL byte more", {std::string("a\0", 2), "b"}, {"c"}, false},
    };
    GuardPolicyCache cache;
    std::vector<SharedGuardPolicy> interned;
    std::set<std::uint64_t> ids;
    for (const Declaration& d : declarations) {
        interned.push_back(cache.intern(d.inputs, d.outputs, d.strict));
        ids.insert(interned.back()->id);
    }
    EXPECT_EQ(ids.size(), declarations.size()) << "identity numbers must be distinct";
    EXPECT_EQ(cache.size(), declarations.size());
    for (std::size_t i = 0; i < declarations.size(); ++i) {
        const Declaration& d = declarations[i];
        SCOPED_TRACE(d.what);
        // On the second pass every declaration must find its own first record again. The size
        // check after the loop shows that these lookups inserted nothing.
        EXPECT_EQ(cache.intern(d.inputs, d.outputs, d.strict), interned[i]);
        EXPECT_EQ(interned[i]->inputs, d.inputs);
        EXPECT_EQ(interned[i]->outputs, d.outputs);
        EXPECT_EQ(interned[i]->strict, d.strict);
    }
    EXPECT_EQ(cache.size(), declarations.size());
}

// The only outside reference is dropped at the end of the inner block. Interning again then yields
// the same address and number, so the record survived in the cache.
TEST(GuardPolicyIntern, PoliciesOutliveEveryGuard) {
    GuardPolicyCache cache;
    std::uint64_t id = 0;
    const GuardPolicy* address = nullptr;
    {
        const SharedGuardPolicy only_user = cache.intern({"x"}, {}, false);
        id = only_user->id;
        address = only_user.get();
    }
    const SharedGuardPolicy again = cache.intern({"x"}, {}, false);
    EXPECT_EQ(again->id, id);
    EXPECT_EQ(again.get(), address);
    // Two holders exist here: `again` and the cache's own reference.
    EXPECT_GE(again.use_count(), 2) << "the cache holds its own reference";
}

// Numbers come from one counter for the process, so even separate caches never hand out a
// number twice.
TEST(GuardPolicyIntern, NumbersAreNeverReusedAcrossCaches) {
    // Two caches interning the same declaration give different records with different numbers.
    GuardPolicyCache one;
    GuardPolicyCache other;
    const SharedGuardPolicy a = one.intern({"same"}, {}, false);
    const SharedGuardPolicy b = other.intern({"same"}, {}, false);
    EXPECT_NE(a, b);
    EXPECT_NE(a->id, b->id);
}

// The free function and the accessor's `intern` both reach the process-wide cache, so all three
// calls return one record.
TEST(GuardPolicyIntern, TheProcessCacheIsOneCache) {
    EXPECT_EQ(&guard_policy_cache(), &guard_policy_cache());
    const SharedGuardPolicy first = intern_guard_policy({"process.wide"}, {"out"}, false);
    EXPECT_EQ(intern_guard_policy({"process.wide"}, {"out"}, false), first);
    EXPECT_EQ(guard_policy_cache().intern({"process.wide"}, {"out"}, false), first);
}

// Every thread interns the same declarations, each starting at its own place in the list, so
// lookups and insertions of one declaration race: all threads must end up with one record each.
TEST(GuardPolicyIntern, ConcurrentInterningAgreesOnEveryRecord) {
    // 8 threads each intern 64 declarations 20 times. Every even-numbered declaration is strict,
    // so the flag is part of what must come back.
    constexpr int kThreads = 8;
    constexpr int kDeclarations = 64;
    constexpr int kRounds = 20;
    GuardPolicyCache cache;
    std::atomic<bool> one_thread_saw_two_records{false};
    // Each thread writes only its own row of `seen`, so the vectors need no lock. Only the flag is
    // shared, and it is atomic.
    std::vector<std::vector<SharedGuardPolicy>> seen(kThreads, std::vector<SharedGuardPolicy>(kDeclarations));
    {
        const Watchdog watchdog(30s, "concurrent interning");
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&cache, &seen, &one_thread_saw_two_records, t] {
                for (int round = 0; round < kRounds; ++round) {
                    for (int step = 0; step < kDeclarations; ++step) {
                        // Thread t starts at declaration 7t: thread 1 at 7, thread 7 at 49,
                        // wrapping modulo 64. This makes threads reach the same declaration at
                        // different times.
                        const int d = (step + t * 7) % kDeclarations;
                        SharedGuardPolicy policy = cache.intern({"in." + std::to_string(d)}, {"out"}, d % 2 == 0);
                        // A thread that got a record in an earlier round must get the very same
                        // pointer in every later round.
                        if (seen[t][d] && seen[t][d] != policy) one_thread_saw_two_records = true;
                        seen[t][d] = std::move(policy);
                    }
                }
            });
        }
        // The joins happen inside the block, before the watchdog goes out of scope.
        for (std::thread& thread : threads) thread.join();
    }
    EXPECT_FALSE(one_thread_saw_two_records);
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(kDeclarations));
    std::set<std::uint64_t> ids;
    for (int d = 0; d < kDeclarations; ++d) {
        // All threads hold the same record for a declaration. The inputs, flag and distinct
        // numbers are then checked once, on thread 0's copy.
        for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][d], seen[0][d]) << "declaration " << d;
        EXPECT_EQ(seen[0][d]->inputs, (Rules{"in." + std::to_string(d)}));
        EXPECT_EQ(seen[0][d]->strict, d % 2 == 0);
        ids.insert(seen[0][d]->id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kDeclarations));
}

// ---- the strict-input check ----------------------------------------------------------------

TEST(GuardStrictInputs, Table) {
    struct Case {
        const char* what;
        GuardPolicy policy;
        // For example, the input "a.b.meta_x" is refused as Meta because a segment deeper down is
        // still classified. "a['sig']" passes because the quotes stay part of its segment, while
        // "a[sig]" is refused as Signal. With several offenders, only the first one in input order
        // is named.
        std::string refusal;  // empty: passes
    };
    const Case cases[] = {
        {"signal input", policy({"sig_bus.x"}, {}, true),
         "SECURITY VIOLATION: Input 'sig_bus.x' belongs to restricted Control Zone Signal."},
        {"meta input", policy({"meta"}, {}, true), "SECURITY VIOLATION: Input 'meta' belongs to restricted Control Zone Meta."},
        {"command input", policy({"cmd_go"}, {}, true),
         "SECURITY VIOLATION: Input 'cmd_go' belongs to restricted Control Zone Signal."},
        {"control segment deeper down", policy({"a.b.meta_x"}, {}, true),
         "SECURITY VIOLATION: Input 'a.b.meta_x' belongs to restricted Control Zone Meta."},
        {"quoted key keeps its quotes", policy({"a['sig']"}, {}, true), ""},
        {"bracketed control key", policy({"a[sig]"}, {}, true),
         "SECURITY VIOLATION: Input 'a[sig]' belongs to restricted Control Zone Signal."},
        {"first offender is named", policy({"ok", "meta_a", "sig"}, {}, true),
         "SECURITY VIOLATION: Input 'meta_a' belongs to restricted Control Zone Meta."},
        {"other zones pass", policy({"heavy_x", "log_x", "const_x", "internal_x", "audit_x", "data"}, {}, true), ""},
        {"outputs are never classified", policy({"data"}, {"sig_bus", "meta"}, true), ""},
        {"not strict: nothing is classified", policy({"sig_bus.x", "meta"}, {}, false), ""},
        {"no inputs", policy({}, {}, true), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A row that passes must leave `refusal` empty. A row that throws must carry exactly the
        // expected message. Any other exception type escapes the loop and fails the test.
        try {
            check_strict_inputs(c.policy);
            EXPECT_EQ(c.refusal, "");
        } catch (const GuardPermissionError& refusal) {
            EXPECT_EQ(refusal.message(), c.refusal);
        }
    }
}

// ---- the access decisions ------------------------------------------------------------------

TEST(GuardAccessDecision, Table) {
    struct Case {
        const char* what;
        GuardPolicy policy;
        bool is_admin;
        std::string path;
        GuardAccess access;
        std::string refusal;  // empty: allowed
    };
    using enum GuardAccess;
    // `both` is strict, yet its write rows are decided by the outputs alone: "_x" is refused with
    // the ordinary message, not as a control zone.
    const GuardPolicy nothing = policy({}, {}, false);
    const GuardPolicy reader = policy({"domain"}, {}, false);
    const GuardPolicy writer = policy({}, {"a"}, false);
    const GuardPolicy both = policy({"in"}, {"out.x"}, true);
    const Case cases[] = {
        {"nothing declared: read refused", nothing, false, "x", Read, "Illegal Read: 'x'"},
        {"nothing declared: write refused", nothing, false, "x", Write, "Illegal Write: 'x'"},
        {"nothing declared: empty path refused", nothing, false, "", Read, "Illegal Read: ''"},
        {"admin reads anything", nothing, true, "x", Read, ""},
        {"admin writes anything", nothing, true, "const_x.y", Write, ""},
        {"input grants reading below it", reader, false, "domain.total", Read, ""},
        {"input does not grant writing", reader, false, "domain.total", Write, "Illegal Write: 'domain.total'"},
        {"output grants reading", writer, false, "a.b", Read, ""},
        {"output grants writing", writer, false, "a.b", Write, ""},
        {"output grants writing its ancestor", both, false, "out", Write, ""},
        {"output sibling refused", both, false, "out.y", Write, "Illegal Write: 'out.y'"},
        {"input read with strict policy", both, false, "in[0]", Read, ""},
        {"strict plays no part in writes", both, false, "_x", Write, "Illegal Write: '_x'"},
        {"refusal names the path as given", reader, false, std::string("q\0r", 3), Read, std::string("Illegal Read: 'q\0r'", 19)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The boolean decision and the throwing check are run on the same row and must agree.
        EXPECT_EQ(guard_access_allowed(c.policy, c.is_admin, c.path, c.access), c.refusal.empty());
        try {
            context_guard_check_access(c.policy, c.is_admin, c.path, c.access);
            EXPECT_EQ(c.refusal, "");
        } catch (const GuardPermissionError& refusal) {
            EXPECT_EQ(refusal.message(), c.refusal);
        }
    }
}

TEST(GuardWriteRoute, ByTheZoneOfTheNameAndTheAdminFlag) {
    using enum GuardWriteRoute;
    struct Case {
        Zone zone;
        GuardWriteRoute plain;
        GuardWriteRoute admin;
    };
    // Data and Meta always go through a transaction. Signal, Log and Private are refused unless
    // the caller is admin. Constant is refused even for admin, and Heavy is written at once either
    // way.
    const Case cases[] = {
        {Zone::Data, through_transaction, through_transaction},
        {Zone::Meta, through_transaction, through_transaction},
        {Zone::Signal, refused, through_transaction},
        {Zone::Log, refused, through_transaction},
        {Zone::Private, refused, through_transaction},
        {Zone::Constant, refused, refused},
        {Zone::Heavy, at_once, at_once},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(zone_name(c.zone)));
        EXPECT_EQ(guard_write_route(c.zone, false), c.plain);
        EXPECT_EQ(guard_write_route(c.zone, true), c.admin);
    }
}

TEST(GuardAccessDecision, ReadAndWriteHelpersFollowTheirLists) {
    // Reads are allowed below both inputs and outputs, but writes only below outputs: "i.x" may be
    // read but not written. The policy is not strict by default.
    const GuardPolicy p = policy({"i"}, {"o"});
    EXPECT_TRUE(policy_allows_read(p, "i.x"));
    EXPECT_TRUE(policy_allows_read(p, "o.x"));
    EXPECT_FALSE(policy_allows_read(p, "z"));
    EXPECT_FALSE(policy_allows_write(p, "i.x"));
    EXPECT_TRUE(policy_allows_write(p, "o.x"));
}

}  // namespace
}  // namespace zelvo
