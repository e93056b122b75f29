// Guard policies: what a context guard lets its process read and write, and the process-wide
// cache that makes every guard of one declaration share one policy record.
//
// A declaration is two ordered lists of path rules (inputs, outputs) and the strict flag. Rules
// are plain texts compared with access paths byte by byte; they are never parsed or normalised,
// so a.b, a['b'] and a[b] are three different rules and case matters. A rule R grants the path P
// when
//
//     P == R                     the path itself
//     R begins with P + "."      an ancestor of the rule, through a key
//     P begins with R + "."      below the rule, through a key
//     P begins with R + "["      below the rule, through an index or a bracketed key
//
// and in no other case. The missing fourth form is deliberate: R beginning with P + "[" does
// not grant P, so the rule items[0] does not open the whole list items, while items.first does
// open items (a guard must be able to walk down to a key it declared). The rule a grants
// neither ab nor a_b.
//
// Reads are granted by an input rule or else by an output rule (declaring an output implies
// reading it); writes only by an output rule; an admin guard is granted everything without a
// look at the rules. The strict flag plays no part in these decisions: it only makes the
// construction refuse inputs in the control zones (check_strict_inputs) and is read by the guard
// itself for its private-name rules.
//
// Interning. Guards are built for every process run and again for every nested value read
// through a guard, so instead of copying two lists per guard they share one immutable
// GuardPolicy. The cache keeps every policy it ever made, under one mutex, for the life of the
// process; since a policy is never freed, its identity number (drawn from a process-wide
// counter when it is made) is never handed to another policy, and two guards show the same
// number exactly when they share a record. Nothing here calls Python, so the cache mutex is
// never held while Python code runs, and policies are read on any thread without a lock because
// they never change.
#pragma once

#include "base/sync.hpp"
#include "zones/zones.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zelvo {

// The TypeError text for a rule argument that cannot be iterated; one text serves inputs and
// outputs. Reading the rule lists from Python objects is the binding's part.
inline constexpr std::string_view kRuleListNotIterableMessage = "Expected iterable for inputs/outputs";

struct GuardPolicy {
    std::vector<std::string> inputs;   // declaration order, duplicates kept
    std::vector<std::string> outputs;  // declaration order, duplicates kept
    bool strict = false;
    std::uint64_t id = 0;  // identity number, unique in the process
};

// Shared between the cache and every guard built on it; immutable, so read without a lock.
using SharedGuardPolicy = std::shared_ptr<const GuardPolicy>;

// A refused guard construction or access: the binding raises PermissionError with message(). The
// message is kept as a std::string because rules and paths may hold NUL bytes, which what()
// would cut short.
class GuardPermissionError : public std::runtime_error {
public:
    explicit GuardPermissionError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

class GuardPolicyCache {
public:
    // The cached policy of this declaration, made and stored on first sight. Fails only by
    // std::bad_alloc (the cache is then unchanged) or PoisonedLock.
    SharedGuardPolicy intern(std::vector<std::string> inputs, std::vector<std::string> outputs, bool strict);
    // Distinct declarations seen so far.
    std::size_t size() const;

private:
    // What the cache is keyed by: a view of a declaration, so that a lookup that finds its policy
    // copies no list. Stored policies are compared through a view of their own fields.
    struct Declaration {
        const std::vector<std::string>& inputs;
        const std::vector<std::string>& outputs;
        bool strict;
    };
    struct DeclarationHash {
        using is_transparent = void;
        std::size_t operator()(const Declaration& declaration) const noexcept;
        std::size_t operator()(const SharedGuardPolicy& policy) const noexcept;
    };
    struct DeclarationEqual {
        using is_transparent = void;
        bool operator()(const SharedGuardPolicy& a, const SharedGuardPolicy& b) const noexcept;
        bool operator()(const Declaration& a, const SharedGuardPolicy& b) const noexcept;
        bool operator()(const SharedGuardPolicy& a, const Declaration& b) const noexcept;
    };
    using Policies = std::unordered_set<SharedGuardPolicy, DeclarationHash, DeclarationEqual>;

    mutable Guarded<Policies> policies_{LockName{"guard_policy_cache"}};
};

// The one cache of the process, created empty on first use and never destroyed.
GuardPolicyCache& guard_policy_cache();

SharedGuardPolicy intern_guard_policy(std::vector<std::string> inputs, std::vector<std::string> outputs, bool strict);

// Without the strict flag, nothing. With it, the first input rule (in list order) that
// resolve_zone puts in the Signal or Meta zone is refused; output rules are never classified and
// physics overrides play no part.
void check_strict_inputs(const GuardPolicy& policy);

bool rule_matches_path(std::string_view rule, std::string_view path) noexcept;

// Some input rule matches, or else some output rule.
bool policy_allows_read(const GuardPolicy& policy, std::string_view path) noexcept;
// Some output rule matches.
bool policy_allows_write(const GuardPolicy& policy, std::string_view path) noexcept;

enum class GuardAccess : std::uint8_t { Read, Write };

// The decision itself, for callers that only narrow what they hand out (a child that may not be
// written is still read).
bool guard_access_allowed(const GuardPolicy& policy, bool is_admin, std::string_view path, GuardAccess access) noexcept;

// The same decision, refusing with "Illegal Read: '{}'" or "Illegal Write: '{}'".
void context_guard_check_access(const GuardPolicy& policy, bool is_admin, std::string_view path, GuardAccess access);

// Where a guard's write that the policy allowed goes, by the zone of the written name alone:
// resolve_zone of the name, whatever the guard's prefix (a key that is not a text has no zone and
// goes as a Data-zone name does). Data and Meta need the transaction; Signal, Log and Private
// need admin as well; Constant is refused to everyone; Heavy is written at once, unreported.
enum class GuardWriteRoute : std::uint8_t { through_transaction, at_once, refused };
GuardWriteRoute guard_write_route(Zone name_zone, bool is_admin) noexcept;

}  // namespace zelvo
