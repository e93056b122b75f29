// The progress record of a workflow engine.
#include "fsm/fsm_record.hpp"

#include <utility>

namespace zelvo {

std::string_view fsm_state_name(FsmState state) noexcept {
    switch (state) {
    case FsmState::Pending:
        return "Pending";
    case FsmState::Running:
        return "Running";
    case FsmState::WaitingIO:
        return "WaitingIO";
    case FsmState::Complete:
        return "Complete";
    case FsmState::Failed:
        return "Failed";
    }
    // Reached only by a value outside the five enumerators, such as a cast number.
    return "Unknown";
}

FsmRecord::FsmRecord()
    : state_(LockName{"workflow state"}, FsmState::Pending),
      history_(LockName{"workflow history"}, std::vector<FsmState>{FsmState::Pending}) {}

FsmState FsmRecord::state() { return *state_.lock(); }

std::vector<FsmState> FsmRecord::history() { return *history_.lock(); }

FsmChange FsmRecord::change_to(FsmState next) {
    // The lock is held only for this full expression and released before the history lock is
    // taken.
    const FsmState previous = std::exchange(*state_.lock(), next);
    history_.lock()->push_back(next);
    return FsmChange{.from = previous, .to = next};
}

}  // namespace zelvo
