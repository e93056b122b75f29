// The conflict manager: back-off arithmetic, jitter source and the decision rules.
#include "conflict/conflict_core.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <random>
#include <utility>

namespace zelvo {

namespace {

constexpr std::uint64_t kWaitCeiling = std::numeric_limits<std::uint64_t>::max();
// 2^64 as a double: the first product that no longer fits in 64 bits.
constexpr double kTwoToThe64 = 18446744073709551616.0;
// Past this many doublings the wait stops growing.
constexpr std::uint32_t kMaxShift = 10;
constexpr double kJitterLow = 0.8;
constexpr double kJitterHigh = 1.2;

std::uint64_t saturating_shift_left(std::uint64_t value, std::uint32_t shift) {
    // shift is at most kMaxShift, far below 64, so the shifts themselves are defined.
    if (value > (kWaitCeiling >> shift)) return kWaitCeiling;
    return value << shift;
}

// Truncation toward zero; out-of-range doubles (and NaN, should an injected
// source ever produce one) would make a plain cast undefined.
std::uint64_t saturating_to_u64(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= kTwoToThe64) return kWaitCeiling;
    return static_cast<std::uint64_t>(value);
}

// ---- OS-seeded per-thread jitter ------------------------------------------

using SeedWords = std::array<std::uint32_t, 8>;

// getrandom() where the kernel has it; std::random_device otherwise.
SeedWords os_seed_words() {
    SeedWords words{};
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    std::size_t filled = 0;
    while (filled < sizeof(words)) {
        const ssize_t got = getrandom(bytes + filled, sizeof(words) - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            std::random_device device;
            for (auto& word : words) word = device();
            break;
        }
    }
    return words;
}

// The pid check, rather than a fork handler, also catches children made by a
// raw clone() that skips the handlers; one getpid() per back-off is cheap next
// to the millisecond wait that follows it.
class ThreadJitter {
public:
    double draw() {
        reseed_if_forked();
        double jitter = 0.0;
        // Scaling a [0, 1) draw can round up to exactly 1.2; redraw rather
        // than hand back the excluded bound.
        do {
            jitter = kJitterLow + (kJitterHigh - kJitterLow) * unit_interval();
        } while (jitter >= kJitterHigh);
        return jitter;
    }

private:
    void reseed_if_forked() {
        const pid_t pid = getpid();
        if (pid == seeded_in_) return;
        const SeedWords words = os_seed_words();
        std::seed_seq seed(words.begin(), words.end());
        engine_.seed(seed);
        seeded_in_ = pid;
    }

    // The top 53 bits make every double in [0, 1) on the 2^-53 grid equally likely.
    double unit_interval() { return static_cast<double>(engine_() >> 11) * 0x1p-53; }

    std::mt19937_64 engine_;
    pid_t seeded_in_ = -1;  // no process has this pid, so the first draw seeds
};

}  // namespace

double os_seeded_jitter() {
    thread_local ThreadJitter generator;
    return generator.draw();
}

std::uint64_t backoff_wait_ms(std::uint64_t base_backoff_ms, std::uint32_t prior_backoffs, double jitter) {
    const std::uint32_t shift = prior_backoffs < kMaxShift ? prior_backoffs : kMaxShift;
    const std::uint64_t raw = saturating_shift_left(base_backoff_ms, shift);
    // A saturated raw rounds up to 2^64 as a double; the product then only
    // stays below the ceiling when the jitter is below 1, as it should.
    return saturating_to_u64(static_cast<double>(raw) * jitter);
}

std::string retry_decision_repr(const RetryDecision& decision) {
    return std::string("RetryDecision(retry=") + (decision.should_retry ? "true" : "false") +
           ", wait=" + std::to_string(decision.wait_ms) + "ms)";
}

// ---- ConflictManager ------------------------------------------------------

ConflictManager::ConflictManager(std::uint32_t max_retries, std::uint64_t base_backoff_ms, JitterSource jitter)
    : max_retries_(max_retries),
      base_backoff_ms_(base_backoff_ms),
      jitter_(jitter ? std::move(jitter) : JitterSource(os_seeded_jitter)) {}

RetryDecision ConflictManager::report_conflict(std::string_view key) {
    auto counts = failure_counts_.lock();
    auto entry = counts->find(key);
    if (entry == counts->end()) entry = counts->emplace(std::string(key), 0).first;
    // Declared after counts, so it unlocks first: the reverse of the taking order.
    auto holder = priority_holder_.lock();
    return decide(entry->second, *holder, key);
}

// Runs with both locks held.
RetryDecision ConflictManager::decide(std::uint32_t& count, PriorityHolder& holder, std::string_view key) {
    if (holder && *holder != key) return {true, kOtherHoldsPriorityWaitMs};
    if (count < max_retries_) {
        // Drawn before the count moves, so a failing source leaves it as it was.
        const std::uint64_t wait = backoff_wait_ms(base_backoff_ms_, count, jitter_());
        ++count;  // count < max_retries_ <= UINT32_MAX, so no wrap
        return {true, wait};
    }
    if (!holder) holder.emplace(key);
    return {true, kHolderWaitMs};
}

void ConflictManager::report_success(std::string_view key) {
    auto counts = failure_counts_.lock();
    if (const auto entry = counts->find(key); entry != counts->end()) counts->erase(entry);
    auto holder = priority_holder_.lock();
    if (*holder && **holder == key) holder->reset();
}

bool ConflictManager::is_blocked(std::optional<std::string_view> requester) const {
    const auto holder = priority_holder_.lock();
    if (!*holder) return false;
    return !requester || **holder != *requester;
}

std::uint32_t ConflictManager::get_failure_count(std::string_view key) const {
    const auto counts = failure_counts_.lock();
    const auto entry = counts->find(key);
    return entry == counts->end() ? 0 : entry->second;
}

}  // namespace zelvo
