// The conflict manager: retry policy for writers that lose a compare-and-swap.
//
// Each lost attempt is reported under a key (normally the writer's process
// name). A key is answered with an exponentially growing, jittered back-off
// until it has used up `max_retries` answers; its next conflict makes it the
// priority holder (if priority is free). While a key holds priority every
// other key is told to wait a fixed 50 ms and `is_blocked` refuses everyone
// but the holder. Only the holder's own `report_success` ends its priority.
//
// Two tables, each under its own mutex. Whenever both are needed they are
// taken in one order only -- failure counts, then (still holding them) the
// priority holder -- so no decision is ever made from half-updated state and
// the two locks cannot deadlock. A fault while either is held poisons it
// (Guarded): that table may be half updated, so every later use of it is an
// internal fault rather than an answer that cannot be trusted.
#pragma once

#include "base/sync.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

// The answer to one reported conflict.
struct RetryDecision {
    bool should_retry = true;
    std::uint64_t wait_ms = 0;

    friend bool operator==(const RetryDecision&, const RetryDecision&) = default;
};

// "RetryDecision(retry=true, wait=50ms)": the text the Python repr shows.
std::string retry_decision_repr(const RetryDecision& decision);

// A source of jitter factors, each in [0.8, 1.2). Called with both of the
// manager's locks held, so a stateful source needs no locking of its own.
using JitterSource = std::function<double()>;

// The default jitter: a per-thread generator seeded from the operating
// system's random source and reseeded in a forked child, so parent and child
// never replay the same sequence.
double os_seeded_jitter();

// The back-off for a key that has already received `prior_backoffs` back-off
// answers: base shifted left by min(prior_backoffs, 10), times jitter,
// truncated toward zero. Every step saturates at 2^64 - 1 rather than
// wrapping, so a large base never turns into a zero (or tiny) wait.
std::uint64_t backoff_wait_ms(std::uint64_t base_backoff_ms, std::uint32_t prior_backoffs, double jitter);

class ConflictManager {
public:
    // An empty `jitter` means the OS-seeded default.
    ConflictManager(std::uint32_t max_retries, std::uint64_t base_backoff_ms, JitterSource jitter = os_seeded_jitter);

    ConflictManager(const ConflictManager&) = delete;
    ConflictManager& operator=(const ConflictManager&) = delete;

    RetryDecision report_conflict(std::string_view key);
    void report_success(std::string_view key);
    // An absent requester is blocked whenever any key holds priority.
    bool is_blocked(std::optional<std::string_view> requester) const;
    std::uint32_t get_failure_count(std::string_view key) const;

    std::uint32_t max_retries() const { return max_retries_; }
    std::uint64_t base_backoff_ms() const { return base_backoff_ms_; }

    // The answers that do not come from the back-off formula.
    static constexpr std::uint64_t kOtherHoldsPriorityWaitMs = 50;
    static constexpr std::uint64_t kHolderWaitMs = 1;

private:
    // std::less<> lets string_view keys look up without building a string.
    using FailureCounts = std::map<std::string, std::uint32_t, std::less<>>;
    using PriorityHolder = std::optional<std::string>;

    RetryDecision decide(std::uint32_t& count, PriorityHolder& holder, std::string_view key);

    const std::uint32_t max_retries_;
    const std::uint64_t base_backoff_ms_;
    const JitterSource jitter_;
    mutable Guarded<FailureCounts> failure_counts_{LockName{"ConflictManager.failure_counts"}};
    mutable Guarded<PriorityHolder> priority_holder_{LockName{"ConflictManager.priority_holder"}};
};

}  // namespace zelvo
