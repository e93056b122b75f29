// Simulation: the path a workflow would take, as a list of names, with nothing run.
//
// A workflow document either describes a graph of named nodes or holds a step list. A graph
// document has "nodes" at its root, whatever its value (null included):
//
//     nodes:
//       start: fetch                    the first node's name
//       fetch: {next: check}            "next": the following node's name...
//       check:
//         next:                         ...or branches, tried in document order:
//           if x > 1: big               "if " and a condition, taken when it is true
//           else: small                 "else", always taken
//       big: {}                         no "next": the walk ends here
//
// The walk appends each node's name as it reaches it and stops at a node without a usable
// "next", at a name that names no node (which is still appended), or when no branch is taken.
// Each visit is one operation under the engine's limit, since nothing else would stop a cycle
// whose conditions keep choosing the same way.
//
// A branch key holds a condition after "if " (exactly: lower case and one blank), trimmed of
// Unicode white space at both ends; one pair of quotes around the whole condition is removed
// too, so that `if 'ready'` tests ready. The pair must wrap the text whole: in 'a' == 'b' the
// first quote closes at the a, so those quotes are the condition's own and stay.
//
// A list document is walked depth first for the names of its process steps, entering "run"
// blocks and skipping "while" and "if" steps whole: their conditions are never evaluated.
#pragma once

#include "fsm/flux.hpp"
#include "yaml/yaml_tree.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

// A graph document that breaks the graph's rules. what() is the whole message: "Missing 'start'
// node", "Start node must be string", "Condition key must be string" or "Target must be
// string"; the engine raises it as ValueError.
class SimulationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The truth of a condition text; whatever it throws passes through the walk unchanged.
using ConditionTest = std::function<bool(const std::string& condition)>;

bool is_graph_document(const yaml::Node& root) noexcept;

// Throws SimulationError, and FluxLimitError after more than max_visits visits.
std::vector<std::string> simulate_graph(const yaml::Node& root, const ConditionTest& test, std::uint32_t max_visits);

std::vector<std::string> simulate_steps(const FluxSteps& steps);

// The condition of a branch key, or nullopt for a key that is no condition (not "if ...").
std::optional<std::string> branch_condition(std::string_view key);

}  // namespace zelvo
