// Running a flux step list: the operation limit, the runner's layout of the steps, and the run.
//
// What a run costs
// ----------------
// Every step is one operation when it starts, and every pass of a "while" one more before its
// body runs; conditions cost nothing. So a process costs 1, a "run" 1 plus its body, an "if" 1
// plus the branch taken, a "while" 1 plus, for each pass, 1 and the body. The counter is shared
// by every block of one run and tested before the operation it counts is performed: with a limit
// of n the (n+1)-th operation stops the run and does not happen. It is a 32-bit counter that
// wraps, as the limit is a 32-bit number: with the largest limit it can never be exceeded.
//
// The plan
// --------
// The parsed steps are a tree of vectors; the runner walks a flat copy instead, one instruction
// per step in document order (pre-order), each block being the range of instructions that
// follows its head:
//
//     steps:                         #  op       text  body_end  next
//       - a                          0  Process  n0    1         1
//       - flux: while                1  While    c0    3         3     body [2, 3)
//         do: [b]                    2  Process  n1    3         3
//       - flux: if                   3  If       c1    5         6     then [4, 5), else [5, 6)
//         then: [c]                  4  Process  n2    5         5
//         else: [d]                  5  Process  n3    6         6
//
// Each process step and each condition gets a number (n0, c0, ...): a host attaches what it needs
// to each number once (a Python str for a name, say) and finds it again by index on every pass,
// and the executed list is a list of numbers, turned into names only when the run has ended.
//
// The host
// --------
// The runner knows nothing of processes or conditions: it asks a FluxHost to run process n or
// to test condition c. Any exception from the host ends the whole run at once and passes through
// unchanged; the counter and the executed list keep what was done before it. The walk recurses
// once per nested block, so its depth is bounded by the YAML reader's nesting limit.
#pragma once

#include "fsm/flux.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo {

// A run performed more operations than its limit. what() is the whole message, "Flux Safety
// Trip: Exceeded {limit} operations. Check for infinite loops."; the engine raises it as
// RuntimeError.
class FluxLimitError : public std::runtime_error {
public:
    explicit FluxLimitError(std::uint32_t limit);
};

class OperationCounter {
public:
    explicit OperationCounter(std::uint32_t limit) noexcept : limit_(limit) {}

    // Counts one operation and returns the count; throws FluxLimitError when the count is now
    // above the limit.
    std::uint32_t count_one() {
        ++count_;  // wraps, as the limit's own width allows
        if (count_ > limit_) throw FluxLimitError(limit_);
        return count_;
    }
    std::uint32_t count() const noexcept { return count_; }
    std::uint32_t limit() const noexcept { return limit_; }

private:
    std::uint32_t limit_;
    std::uint32_t count_ = 0;
};

class FluxPlan {
public:
    enum class Op : std::uint8_t { Process, While, If, Run };

    struct Instruction {
        Op op;
        std::uint32_t text;      // Process: a name number; While and If: a condition number
        std::uint32_t body_end;  // one past the body (While, Run) or the "then" block (If)
        std::uint32_t next;      // the instruction after the whole step
        const FluxStep* step;    // the step it was made from, for debug texts
    };

    explicit FluxPlan(FluxSteps steps);
    FluxPlan(const FluxPlan&) = delete;
    FluxPlan& operator=(const FluxPlan&) = delete;

    const FluxSteps& steps() const noexcept { return *steps_; }
    const std::vector<Instruction>& code() const noexcept { return code_; }
    // By number; a name or condition that appears twice has two numbers.
    const std::vector<std::string>& names() const noexcept { return names_; }
    const std::vector<std::string>& conditions() const noexcept { return conditions_; }

private:
    void lay_out(const FluxSteps& block);

    std::unique_ptr<const FluxSteps> steps_;  // never moves, so the step pointers stay valid
    std::vector<Instruction> code_;
    std::vector<std::string> names_;
    std::vector<std::string> conditions_;
};

class FluxHost {
public:
    // Runs process `name` (a number of plan.names()) to its end, waits included.
    virtual void run_process(std::uint32_t name) = 0;
    // The truth of condition `condition` (a number of plan.conditions()).
    virtual bool test_condition(std::uint32_t condition) = 0;
    // Called as each step starts, after it was counted (not for the passes of a "while").
    virtual void step_started(std::uint32_t count, const FluxStep& step) = 0;

protected:
    ~FluxHost() = default;
};

// What a run has done so far: kept by the caller, so that it survives an error.
struct FluxRun {
    OperationCounter counter;
    std::vector<std::uint32_t> executed;  // name numbers of the processes that completed, in order
};

void run_flux(const FluxPlan& plan, FluxHost& host, FluxRun& run);

}  // namespace zelvo
