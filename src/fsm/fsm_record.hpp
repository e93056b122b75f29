// The progress record of a workflow engine: its current state and every state it has entered.
//
// A run moves Pending -> Running, then Running <-> WaitingIO around each wait for a coroutine,
// and ends in Complete or Failed. Nothing validates a change: any state may follow any other,
// the same state included, and every change is recorded, so the history tells exactly what each
// run did. Runs of one engine may interleave on several threads; they share this record.
//
// The state and the history are two records, each behind its own lock, and no lock is ever held
// while another is taken: a reader of the state never waits for a writer of the history.
#pragma once

#include "base/sync.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zelvo {

enum class FsmState : std::uint8_t { Pending, Running, WaitingIO, Complete, Failed };

// Every state, in the order of their numbers.
inline constexpr std::array<FsmState, 5> kFsmStates = {FsmState::Pending, FsmState::Running, FsmState::WaitingIO,
                                                       FsmState::Complete, FsmState::Failed};

// "Pending", "Running", "WaitingIO", "Complete", "Failed".
std::string_view fsm_state_name(FsmState state) noexcept;

struct FsmChange {
    FsmState from;
    FsmState to;

    friend bool operator==(const FsmChange&, const FsmChange&) = default;
};

class FsmRecord {
public:
    FsmRecord();

    FsmState state();
    // Oldest first; starts with one Pending and is never trimmed.
    std::vector<FsmState> history();

    // Enters `next` and appends it to the history. The old state is read and the new one stored
    // in one hold of the state lock, so two changes racing on different threads each see the
    // state the other left, never the same one twice.
    FsmChange change_to(FsmState next);

private:
    Guarded<FsmState> state_;
    Guarded<std::vector<FsmState>> history_;
};

}  // namespace zelvo
