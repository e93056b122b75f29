// Guard policies: the interning cache, the strict-input check and the access decisions.
#include "guards/policy.hpp"

#include "zones/zones.hpp"

#include <algorithm>
#include <atomic>
#include <functional>

namespace zelvo {

namespace {

using Rules = std::vector<std::string>;

bool same_declaration(const Rules& inputs_a, const Rules& outputs_a, bool strict_a, const GuardPolicy& b) {
    return strict_a == b.strict && inputs_a == b.inputs && outputs_a == b.outputs;
}

void mix(std::size_t& seed, std::size_t value) noexcept { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// Each list's length goes into the hash before its rules, so moving a rule from the inputs to
// the outputs, or splitting one rule in two, changes the hash as well as the key.
void mix_rules(std::size_t& seed, const Rules& rules) noexcept {
    mix(seed, rules.size());
    for (const std::string& rule : rules) mix(seed, std::hash<std::string_view>{}(rule));
}

std::size_t declaration_hash(const Rules& inputs, const Rules& outputs, bool strict) noexcept {
    std::size_t seed = strict ? 1 : 0;
    mix_rules(seed, inputs);
    mix_rules(seed, outputs);
    return seed;
}

// Process-wide rather than per cache, so that no two policies of the process ever share a
// number, whichever cache made them.
std::uint64_t next_policy_id() noexcept {
    static std::atomic<std::uint64_t> last_id{0};
    return last_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool begins_with_then(std::string_view text, std::string_view head, char separator) noexcept {
    return text.size() > head.size() && text.starts_with(head) && text[head.size()] == separator;
}

bool any_rule_matches(const std::vector<std::string>& rules, std::string_view path) noexcept {
    return std::any_of(rules.begin(), rules.end(), [path](const std::string& rule) { return rule_matches_path(rule, path); });
}

bool is_control_zone(Zone zone) noexcept { return zone == Zone::Signal || zone == Zone::Meta; }

std::string illegal_access_message(GuardAccess access, std::string_view path) {
    const std::string_view verb = access == GuardAccess::Write ? "Write" : "Read";
    return "Illegal " + std::string(verb) + ": '" + std::string(path) + "'";
}

}  // namespace

std::size_t GuardPolicyCache::DeclarationHash::operator()(const Declaration& d) const noexcept {
    return declaration_hash(d.inputs, d.outputs, d.strict);
}

std::size_t GuardPolicyCache::DeclarationHash::operator()(const SharedGuardPolicy& policy) const noexcept {
    return declaration_hash(policy->inputs, policy->outputs, policy->strict);
}

bool GuardPolicyCache::DeclarationEqual::operator()(const SharedGuardPolicy& a, const SharedGuardPolicy& b) const noexcept {
    return same_declaration(a->inputs, a->outputs, a->strict, *b);
}

bool GuardPolicyCache::DeclarationEqual::operator()(const Declaration& a, const SharedGuardPolicy& b) const noexcept {
    return same_declaration(a.inputs, a.outputs, a.strict, *b);
}

bool GuardPolicyCache::DeclarationEqual::operator()(const SharedGuardPolicy& a, const Declaration& b) const noexcept {
    return same_declaration(b.inputs, b.outputs, b.strict, *a);
}

SharedGuardPolicy GuardPolicyCache::intern(std::vector<std::string> inputs, std::vector<std::string> outputs, bool strict) {
    auto policies = policies_.lock();
    if (const auto found = policies->find(Declaration{inputs, outputs, strict}); found != policies->end()) {
        return *found;
    }
    // Made before the insert, and the insert has the strong guarantee: a bad_alloc on either
    // leaves the cache as it was (and its lock usable). An id drawn for a policy that never got
    // stored is simply never used.
    auto policy = std::make_shared<const GuardPolicy>(GuardPolicy{
        .inputs = std::move(inputs),
        .outputs = std::move(outputs),
        .strict = strict,
        .id = next_policy_id(),
    });
    policies->insert(policy);
    return policy;
}

std::size_t GuardPolicyCache::size() const { return policies_.lock()->size(); }

// Never destroyed: a thread still running while the process exits may build a guard.
GuardPolicyCache& guard_policy_cache() {
    static GuardPolicyCache* const cache = new GuardPolicyCache();
    return *cache;
}

SharedGuardPolicy intern_guard_policy(std::vector<std::string> inputs, std::vector<std::string> outputs, bool strict) {
    return guard_policy_cache().intern(std::move(inputs), std::move(outputs), strict);
}

void check_strict_inputs(const GuardPolicy& policy) {
    if (!policy.strict) return;
    for (const std::string& rule : policy.inputs) {
        const Zone zone = resolve_zone(rule);
        if (is_control_zone(zone)) {
            throw GuardPermissionError("SECURITY VIOLATION: Input '" + rule + "' belongs to restricted Control Zone " +
                                       std::string(zone_name(zone)) + ".");
        }
    }
}

bool rule_matches_path(std::string_view rule, std::string_view path) noexcept {
    return path == rule || begins_with_then(rule, path, '.') || begins_with_then(path, rule, '.') ||
           begins_with_then(path, rule, '[');
}

bool policy_allows_read(const GuardPolicy& policy, std::string_view path) noexcept {
    return any_rule_matches(policy.inputs, path) || any_rule_matches(policy.outputs, path);
}

bool policy_allows_write(const GuardPolicy& policy, std::string_view path) noexcept {
    return any_rule_matches(policy.outputs, path);
}

bool guard_access_allowed(const GuardPolicy& policy, bool is_admin, std::string_view path, GuardAccess access) noexcept {
    if (is_admin) return true;
    return access == GuardAccess::Write ? policy_allows_write(policy, path) : policy_allows_read(policy, path);
}

void context_guard_check_access(const GuardPolicy& policy, bool is_admin, std::string_view path, GuardAccess access) {
    if (!guard_access_allowed(policy, is_admin, path, access)) {
        throw GuardPermissionError(illegal_access_message(access, path));
    }
}

GuardWriteRoute guard_write_route(Zone name_zone, bool is_admin) noexcept {
    switch (name_zone) {
    case Zone::Data:
    case Zone::Meta:
        return GuardWriteRoute::through_transaction;
    case Zone::Signal:
    case Zone::Log:
    case Zone::Private:
        return is_admin ? GuardWriteRoute::through_transaction : GuardWriteRoute::refused;
    case Zone::Heavy:
        return GuardWriteRoute::at_once;
    case Zone::Constant:
        return GuardWriteRoute::refused;
    }
    return GuardWriteRoute::refused;  // no other value is ever made
}

}  // namespace zelvo
