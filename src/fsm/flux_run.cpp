// The flux runner: laying a step list out as a plan, and walking the plan.
#include "fsm/flux_run.hpp"

#include "base/fault.hpp"

#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelvo {

// The message carries the limit that was exceeded, not the count reached, so a run stopped at
// limit 3 reads "Exceeded 3 operations".
FluxLimitError::FluxLimitError(std::uint32_t limit)
    : std::runtime_error("Flux Safety Trip: Exceeded " + std::to_string(limit) + " operations. Check for infinite loops.") {}

namespace {

std::uint32_t number_of(std::size_t index) {
    // Instruction fields hold indices as 32-bit numbers, so any index that would not fit throws
    // before it could be truncated.
    if (index >= std::numeric_limits<std::uint32_t>::max()) throw Fault("a flux plan has more than 2^32 entries");
    return std::uint32_t(index);
}

}  // namespace

// The steps are moved to the heap before laying out, so the `&step` pointers stored in each
// instruction keep pointing at the same objects for the plan's life.
FluxPlan::FluxPlan(FluxSteps steps) : steps_(std::make_unique<const FluxSteps>(std::move(steps))) { lay_out(*steps_); }

// Each step's head is placed first and its ends filled in once its blocks are laid out.
void FluxPlan::lay_out(const FluxSteps& block) {
    for (const FluxStep& step : block) {
        // The head's index is taken before its blocks are laid out, so nested instructions follow
        // it in pre-order.
        const std::size_t head = code_.size();
        // Pushed as a placeholder and later reached only as `code_[head]`, since the recursive
        // `lay_out` calls may reallocate `code_` and would invalidate any reference.
        code_.push_back(Instruction{.op = Op::Process, .text = 0, .body_end = 0, .next = 0, .step = &step});
        std::visit(
            [&](const auto& form) {
                using Form = std::decay_t<decltype(form)>;
                if constexpr (std::is_same_v<Form, FluxStep::Process>) {
                    code_[head].text = number_of(names_.size());
                    names_.push_back(form.name);
                } else if constexpr (std::is_same_v<Form, FluxStep::While>) {
                    code_[head].op = Op::While;
                    code_[head].text = number_of(conditions_.size());
                    conditions_.push_back(form.condition);
                    lay_out(form.do_steps);
                } else if constexpr (std::is_same_v<Form, FluxStep::If>) {
                    code_[head].op = Op::If;
                    code_[head].text = number_of(conditions_.size());
                    conditions_.push_back(form.condition);
                    lay_out(form.then_steps);
                    // The "then" block ends where the "else" block begins; the "else" block runs
                    // to `next`.
                    code_[head].body_end = number_of(code_.size());
                    lay_out(form.else_steps);
                } else {
                    code_[head].op = Op::Run;
                    lay_out(form.steps);
                }
            },
            step.form);
        // Set only after every nested block is appended; in the header's example the while at 1
        // with body b at 2 gets next 3.
        code_[head].next = number_of(code_.size());
        // For While and Run the body is the whole range between the head and `next`.
        if (code_[head].op != Op::If) code_[head].body_end = code_[head].next;
    }
}

namespace {

class Runner {
public:
    Runner(const FluxPlan& plan, FluxHost& host, FluxRun& run) : code_(plan.code()), host_(host), run_(run) {}

    void run_block(std::uint32_t begin, std::uint32_t end) {
        // Stepping by `next` skips nested instructions at this level; they run only through
        // `run_step`'s own recursion.
        for (std::uint32_t at = begin; at < end; at = code_[at].next) run_step(at);
    }

private:
    void run_step(std::uint32_t at) {
        const FluxPlan::Instruction& step = code_[at];
        // Counting before the switch means that a `FluxLimitError` here stops the step before the
        // host runs anything.
        host_.step_started(run_.counter.count_one(), *step.step);
        switch (step.op) {
        case FluxPlan::Op::Process:
            host_.run_process(step.text);
            // Appended only after `run_process` returns, so a process that throws is not recorded.
            run_.executed.push_back(step.text);
            return;
        case FluxPlan::Op::While:
            while (host_.test_condition(step.text)) {
                // Each pass is counted after the condition holds and before the body runs.
                run_.counter.count_one();
                run_block(at + 1, step.body_end);
            }
            return;
        case FluxPlan::Op::If:
            if (host_.test_condition(step.text))
                run_block(at + 1, step.body_end);
            else
                run_block(step.body_end, step.next);
            return;
        case FluxPlan::Op::Run:
            run_block(at + 1, step.body_end);
            return;
        }
    }

    const std::vector<FluxPlan::Instruction>& code_;
    FluxHost& host_;
    FluxRun& run_;
};

}  // namespace

void run_flux(const FluxPlan& plan, FluxHost& host, FluxRun& run) {
    Runner(plan, host, run).run_block(0, number_of(plan.code().size()));
}

}  // namespace zelvo
