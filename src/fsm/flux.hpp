// The flux step language: the step records a workflow runs, read from the "steps" of its YAML
// document, and their debug texts.
//
// A step is a process name, or one of three control forms written under the key "flux":
//
//     steps:
//       - load                          Process { name: "load" }
//       - flux: while                   While { condition: "count < 3",
//         condition: count < 3                  do_steps: [Process { name: "step" }] }
//         do: [step]
//       - flux: if                      If { condition: "ok", then_steps: [...], else_steps: [] }
//         condition: ok
//         then: [{process: save}]
//       - flux: run                     Run { steps: [...] }
//         steps: [a, b]
//
// Parsing stops at the first malformed item and reports only that error, whatever the depth at
// which it was found: no partial list ever comes out. Empty blocks are legal but suspicious, so
// they produce warning lines, which come back with the steps (or with the error: the warnings of
// the blocks parsed before it are still due) for the caller to print.
#pragma once

#include "yaml/yaml_tree.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zelvo {

struct FluxStep {
    struct Process {
        std::string name;
        friend bool operator==(const Process&, const Process&) = default;
    };
    struct While {
        std::string condition;
        std::vector<FluxStep> do_steps;
        friend bool operator==(const While&, const While&) = default;
    };
    struct If {
        std::string condition;
        std::vector<FluxStep> then_steps;
        std::vector<FluxStep> else_steps;
        friend bool operator==(const If&, const If&) = default;
    };
    struct Run {
        std::vector<FluxStep> steps;
        friend bool operator==(const Run&, const Run&) = default;
    };

    std::variant<Process, While, If, Run> form;

    friend bool operator==(const FluxStep&, const FluxStep&) = default;
};

using FluxSteps = std::vector<FluxStep>;

// A parsed list and the warning lines of its empty blocks, inner blocks first, each without its
// newline ("[FLUX-WARN] 'flux: run' has empty 'steps' block.").
struct FluxProgram {
    FluxSteps steps;
    std::vector<std::string> warnings;
};

// A malformed step: what() is the message alone ("'flux: while' requires 'do' block"), which
// the engine frames as "Parse error: {}". warnings() holds the lines of the blocks parsed before
// the error, to be printed all the same.
class FluxParseError : public std::runtime_error {
public:
    FluxParseError(const std::string& message, std::vector<std::string> warnings)
        : std::runtime_error(message), warnings_(std::move(warnings)) {}

    const std::vector<std::string>& warnings() const noexcept { return warnings_; }

private:
    std::vector<std::string> warnings_;
};

// The items of one sequence as steps. Precondition: sequence.kind is Sequence (a Fault
// otherwise). Throws FluxParseError.
FluxProgram parse_flux_steps(const yaml::Node& sequence);

// The steps of a workflow document: its root's "steps" entry when that is a sequence; nothing,
// and no warning, when the root is no mapping or the entry is absent or of another kind.
FluxProgram parse_workflow_steps(const yaml::Node& root);

// Process { name: "a" }, While { condition: "c", do_steps: [...] }, If { condition: "c",
// then_steps: [...], else_steps: [...] }, Run { steps: [...] }: texts quoted as yaml::quoted
// writes them, list items separated by ", ".
std::string debug_text(const FluxStep& step);

}  // namespace zelvo
