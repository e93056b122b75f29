// ConflictManager and RetryDecision: the retry policy and its answers, as Python classes.
#include "conflict/conflict_py.hpp"

#include "binding/bind.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::py {

namespace {

// The core holds two mutexes and so cannot move into an instance; the handle can. Shared, so
// that holding one looks the same here as in the engine, which shares its manager.
struct ConflictManagerRecord {
    static constexpr ClassId class_id = ClassId::ConflictManager;
    std::shared_ptr<ConflictManager> manager;
};

// ---- ConflictManager --------------------------------------------------------------------------

Ref construct(PyTypeObject* type, std::uint32_t max_retries, std::uint64_t base_backoff_ms) {
    return create_of_type(ConflictManagerRecord{std::make_shared<ConflictManager>(max_retries, base_backoff_ms)}, type);
}

// The core's locks are held only inside these calls and no Python code runs under them, so a
// shared borrow is all the instance needs.
Ref report_conflict(const Shared<ConflictManagerRecord>& self, std::string key) {
    return new_retry_decision(self->manager->report_conflict(key));
}

void report_success(const Shared<ConflictManagerRecord>& self, std::string key) { self->manager->report_success(key); }

std::uint32_t get_failure_count(const Shared<ConflictManagerRecord>& self, std::string key) {
    return self->manager->get_failure_count(key);
}

bool is_blocked(const Shared<ConflictManagerRecord>& self, std::optional<std::string> requester) {
    if (!requester) return self->manager->is_blocked(std::nullopt);
    return self->manager->is_blocked(std::string_view(*requester));
}

constinit MethodEntry manager_methods[] = {
    method<"report_conflict", "(key)", &report_conflict,
           "Report a conflict failure for a process/key.\nReturns a decision on whether to retry and how long to wait.">(),
    method<"report_success", "(key)", &report_success, "Report success to reset counters.">(),
    method<"get_failure_count", "(key)", &get_failure_count, "Get current failure count (Internal Diagnostic)">(),
    method<"is_blocked", "(requester=None)", &is_blocked, "Check if action is blocked by VIP">(),
    {},
};

// ---- RetryDecision ----------------------------------------------------------------------------

std::string decision_repr(const Shared<RetryDecision>& self) { return retry_decision_repr(*self); }

constinit PyGetSetDef decision_getsets[] = {
    field<"should_retry", &RetryDecision::should_retry>(),
    field<"wait_ms", &RetryDecision::wait_ms>(),
    {},
};

constinit const SlotEntry decision_slots[] = {
    slot(Py_tp_repr, &unary_slot<&decision_repr>),
    {},
};

}  // namespace

Ref new_retry_decision(const RetryDecision& decision) { return create(RetryDecision(decision)); }

const ClassRecord conflict_manager_class =
    class_record<ConflictManagerRecord>({.name = "ConflictManager",
                                         .module = "zelvo_core",
                                         .text_signature = "(max_retries=5, base_backoff_ms=2)",
                                         .doc = "Manages conflict resolution policies (Backoff, Priority)",
                                         .constructor = constructor<ConflictManagerRecord, &construct>(),
                                         .methods = manager_methods});

const ClassRecord retry_decision_class = class_record<RetryDecision>(
    {.name = "RetryDecision", .module = "zelvo_core", .slots = decision_slots, .getsets = decision_getsets});

}  // namespace zelvo::py
