// The flux parser: YAML step items to FluxStep records, and the records' debug texts.
//
// The parser recurses once per nested block; blocks are YAML sequences, so the depth is bounded
// by the YAML reader's nesting limit. Keys are found with yaml::Node::find (tags looked through,
// a repeated key read as its later value) and kinds are tested on the resolved node, so a tagged
// item counts as its inner value everywhere.
#include "fsm/flux.hpp"

#include "base/fault.hpp"

#include <utility>

namespace zelvo {
namespace {

using yaml::Kind;
using yaml::Node;

constexpr const char* kWarnEmptyWhile = "[FLUX-WARN] 'flux: while' has empty 'do' block. This may cause unexpected behavior.";
constexpr const char* kWarnEmptyIf = "[FLUX-WARN] 'flux: if' has empty 'then' and 'else' blocks.";
constexpr const char* kWarnEmptyRun = "[FLUX-WARN] 'flux: run' has empty 'steps' block.";

// Returns the value under the key only when it resolves to a string; a missing key and a value of
// another kind both come back null, so callers give the same "requires" error for either case.
const Node* string_at(const Node& mapping, std::string_view key) {
    const Node* value = mapping.find(key);
    return value != nullptr && value->is_string() ? value : nullptr;
}

// A value under the key that is not a sequence reads as absent: while_of and run_of then fail with
// their "requires" message, while if_of treats it as an empty branch.
const Node* sequence_at(const Node& mapping, std::string_view key) {
    const Node* value = mapping.find(key);
    return value != nullptr && value->kind == Kind::Sequence ? value : nullptr;
}

// Parses depth first, one step_of per item. warnings_ is shared by every nesting level, and a
// block's own emptiness test runs after its children are parsed, so inner warnings always come
// before outer ones.
class StepParser {
public:
    // Each item yields exactly one step, or an exception ends the whole parse, so the reserve
    // matches the final size.
    FluxSteps steps_of(const Node& sequence) {
        FluxSteps steps;
        steps.reserve(sequence.items.size());
        for (const auto& item : sequence.items) steps.push_back(step_of(*item));
        return steps;
    }

    // Moves the warnings out, so call it once, after steps_of has returned.
    std::vector<std::string> take_warnings() { return std::move(warnings_); }

private:
    // The exception takes the warnings gathered so far, so the lines of blocks finished before the
    // error still reach the caller.
    [[noreturn]] void fail(const std::string& message) { throw FluxParseError(message, warnings_); }

    // A bare string is a process name and a mapping is dispatched by its keys; a number, a
    // sequence or any other kind fails here.
    FluxStep step_of(const Node& item) {
        if (item.is_string()) return FluxStep{FluxStep::Process{.name = item.text}};
        if (item.kind != Kind::Mapping) {
            fail("Invalid step type: expected string or mapping, got " + yaml::debug_text(item));
        }
        // "process" wins over "flux": a mapping holding both is a process step.
        if (const Node* process = item.find("process")) {
            if (!process->is_string()) fail("'process' value must be a string");
            return FluxStep{FluxStep::Process{.name = process->text}};
        }
        const Node* flux = item.find("flux");
        if (flux == nullptr) fail("Unknown step format: " + yaml::debug_text(item));
        if (!flux->is_string()) fail("'flux' value must be a string");
        if (flux->text == "while") return while_of(item);
        if (flux->text == "if") return if_of(item);
        if (flux->text == "run") return run_of(item);
        // fail never returns, so no return statement is needed after it.
        fail("Unknown flux type: '" + flux->text + "'");
    }

    // The condition is checked before the body, so an item missing both reports the condition
    // first.
    FluxStep while_of(const Node& item) {
        const Node* condition = string_at(item, "condition");
        if (condition == nullptr) fail("'flux: while' requires 'condition' field");
        const Node* body = sequence_at(item, "do");
        if (body == nullptr) fail("'flux: while' requires 'do' block");
        FluxStep::While step{.condition = condition->text, .do_steps = steps_of(*body)};
        // An example: a while whose do holds one run with empty steps gives only the run warning,
        // because its own do block is not empty.
        if (step.do_steps.empty()) warnings_.emplace_back(kWarnEmptyWhile);
        return FluxStep{std::move(step)};
    }

    // "then" and "else" that are absent or no sequence are simply empty branches.
    FluxStep if_of(const Node& item) {
        const Node* condition = string_at(item, "condition");
        if (condition == nullptr) fail("'flux: if' requires 'condition' field");
        FluxStep::If step{.condition = condition->text};
        if (const Node* then_block = sequence_at(item, "then")) step.then_steps = steps_of(*then_block);
        if (const Node* else_block = sequence_at(item, "else")) step.else_steps = steps_of(*else_block);
        // Warns only when both branches are empty; an if with then steps and no else block is
        // silent.
        if (step.then_steps.empty() && step.else_steps.empty()) warnings_.emplace_back(kWarnEmptyIf);
        return FluxStep{std::move(step)};
    }

    FluxStep run_of(const Node& item) {
        const Node* body = sequence_at(item, "steps");
        if (body == nullptr) fail("'flux: run' requires 'steps' block");
        FluxStep::Run step{.steps = steps_of(*body)};
        if (step.steps.empty()) warnings_.emplace_back(kWarnEmptyRun);
        return FluxStep{std::move(step)};
    }

    std::vector<std::string> warnings_;
};

void append_debug(std::string& out, const FluxStep& step);

// Steps "a" and "b" give [Process { name: "a" }, Process { name: "b" }], and an empty list gives
// [].
void append_list(std::string& out, const FluxSteps& steps) {
    out += '[';
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) out += ", ";
        append_debug(out, steps[i]);
    }
    out += ']';
}

// The visitor holds a reference to the caller's string, and its calls to append_list recurse once
// per nesting level.
struct DebugWriter {
    std::string& out;

    void operator()(const FluxStep::Process& step) const { out += "Process { name: " + yaml::quoted(step.name) + " }"; }
    void operator()(const FluxStep::While& step) const {
        out += "While { condition: " + yaml::quoted(step.condition) + ", do_steps: ";
        append_list(out, step.do_steps);
        out += " }";
    }
    void operator()(const FluxStep::If& step) const {
        out += "If { condition: " + yaml::quoted(step.condition) + ", then_steps: ";
        append_list(out, step.then_steps);
        out += ", else_steps: ";
        append_list(out, step.else_steps);
        out += " }";
    }
    void operator()(const FluxStep::Run& step) const {
        out += "Run { steps: ";
        append_list(out, step.steps);
        out += " }";
    }
};

// This function is declared earlier because append_list and DebugWriter call it before this
// definition.
void append_debug(std::string& out, const FluxStep& step) { std::visit(DebugWriter{out}, step.form); }

}  // namespace

FluxProgram parse_flux_steps(const yaml::Node& sequence) {
    // This check runs before any parsing and throws a Fault rather than a FluxParseError, so that
    // error carries no warnings.
    if (sequence.kind != Kind::Sequence) throw Fault("parse_flux_steps needs a sequence");
    StepParser parser;
    FluxSteps steps = parser.steps_of(sequence);
    // take_warnings is called only after steps_of has returned, so every block's warning is
    // already collected.
    return FluxProgram{.steps = std::move(steps), .warnings = parser.take_warnings()};
}

FluxProgram parse_workflow_steps(const yaml::Node& root) {
    const Node* steps = sequence_at(root, "steps");
    // An absent or non-sequence "steps" entry yields an empty program with no warnings, never an
    // error.
    return steps != nullptr ? parse_flux_steps(*steps) : FluxProgram{};
}

std::string debug_text(const FluxStep& step) {
    std::string out;
    append_debug(out, step);
    return out;
}

}  // namespace zelvo
