// Tests of workflow simulation: graph walks, branch keys, the graph errors, the visit limit and
// list mode.
#include "fsm/flux_simulate.hpp"

#include "fsm/flux_run.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zelvo::branch_condition;
using zelvo::SimulationError;
using Names = std::vector<std::string>;

// Conditions read a table of truths; an unknown one throws, as a NameError would; every
// evaluation is recorded.
struct TruthTable {
    // Conditions missing from this map make test() throw.
    std::map<std::string, bool> truths;
    std::vector<std::string> asked;

    // The lambda captures this, so the table must outlive every use of the returned test; the walk
    // helpers keep it alive for the whole simulation.
    zelvo::ConditionTest test() {
        return [this](const std::string& condition) {
            asked.push_back(condition);
            auto found = truths.find(condition);
            if (found == truths.end()) throw std::out_of_range("unknown condition " + condition);
            return found->second;
        };
    }
};

// EXPECT rather than ASSERT, so a non-graph document is reported and still simulated. The document
// stays alive while the simulation reads its root.
Names walk(const std::string& yaml, TruthTable& table, std::uint32_t max_visits = 1000) {
    const zelvo::yaml::Document document = zelvo::yaml::parse_document(yaml);
    EXPECT_TRUE(zelvo::is_graph_document(*document.root)) << yaml;
    return zelvo::simulate_graph(*document.root, table.test(), max_visits);
}

// Only "no" is known, so any other condition asked throws std::out_of_range.
Names walk(const std::string& yaml) {
    TruthTable table{.truths = {{"no", false}}};
    return walk(yaml, table);
}

// The else branch is taken without asking anything. b's only branch, 'if no', is false, so that
// walk ends after b. Tags are ignored, other keys and a top-level steps entry are passed over, and
// the empty string is an ordinary node name.
TEST(SimulateGraph, PathsAsTheNodesLeadThem) {
    const struct {
        const char* yaml;
        Names path;
    } cases[] = {
        {"nodes: {start: a, a: {next: b}, b: {}}", {"a", "b"}},
        {"nodes: {start: a, a: {next: c}}", {"a", "c"}},  // c names no node: appended, then the end
        {"nodes: {start: a}", {"a"}},
        {"nodes: {start: a, a: 5}", {"a"}},                 // a node that is no mapping has no next
        {"nodes: {start: a, a: {next: ~}, b: {}}", {"a"}},  // a next of another kind ends the walk
        {"nodes: {start: a, a: {next: [b]}, b: {}}", {"a"}},
        {"nodes: {start: a, a: {next: 7}}", {"a"}},
        {"nodes: {start: a, a: {next: {}}}", {"a"}},  // no branch to take
        {"nodes: {start: a, a: {next: {else: b}}, b: {next: {'if no': c}}}", {"a", "b"}},
        {"nodes: {start: a, a: {next: start}}", {"a", "start"}},  // "start" names the start, no node
        {"nodes: !t {start: !s a, a: !n {next: !x b}}", {"a", "b"}},
        {"nodes: {start: a, a: {next: b, other: 1}, b: {}}\nsteps: [x]", {"a", "b"}},
        {"nodes: {start: '', '': {next: b}}", {"", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(walk(c.yaml), c.path) << c.yaml;
}

// Branches are tried in mapping order: when the first is true, only it is asked; when it is false,
// else is taken.
TEST(SimulateGraph, BranchesTriedInOrderUntilOneIsTaken) {
    const std::string yaml = "nodes: {start: a, a: {next: {'if x > 1': b, else: c, 5: d}}}";
    TruthTable big{.truths = {{"x > 1", true}}};
    EXPECT_EQ(walk(yaml, big), (Names{"a", "b"}));
    EXPECT_EQ(big.asked, Names{"x > 1"});
    TruthTable small{.truths = {{"x > 1", false}}};
    EXPECT_EQ(walk(yaml, small), (Names{"a", "c"}));  // the key 5 after the taken else is never checked
}

// A nodes entry that is missing, null or a sequence all report a missing start. The null-key case
// shows that a false 'if no' branch is tested before the bad key after it raises an error.
TEST(SimulateGraph, ErrorTexts) {
    const struct {
        const char* yaml;
        const char* message;
    } cases[] = {
        {"nodes: {a: {}}", "Missing 'start' node"},
        {"nodes: ~", "Missing 'start' node"},
        {"nodes: [start]", "Missing 'start' node"},
        {"nodes: {start: 5}", "Start node must be string"},
        {"nodes: {start: [a]}", "Start node must be string"},
        {"nodes: {start: a, a: {next: {5: b}}}", "Condition key must be string"},
        {"nodes: {start: a, a: {next: {'if no': b, ~: c}}}", "Condition key must be string"},
        {"nodes: {start: a, a: {next: {else: 5}}}", "Target must be string"},
        {"nodes: {start: a, a: {next: {other: [b]}}}", "Target must be string"},  // checked before it is passed over
    };
    for (const auto& c : cases) {
        TruthTable table{.truths = {{"no", false}}};
        try {
            walk(c.yaml, table);
            ADD_FAILURE() << "walked: " << c.yaml;
        } catch (const SimulationError& error) {
            EXPECT_STREQ(error.what(), c.message) << c.yaml;
        }
    }
}

// The table's std::out_of_range reaches the caller as it is, not turned into a SimulationError.
TEST(SimulateGraph, ConditionErrorsPassThrough) {
    TruthTable table;
    EXPECT_THROW(walk("nodes: {start: a, a: {next: {'if unknown': b}}}", table), std::out_of_range);
}

// Each visited node counts one: two nodes fit a limit of 2, the cycle trips at 5 with the runner's
// message, and a limit of 0 trips on the start node itself.
TEST(SimulateGraph, VisitsAreBoundedByTheLimit) {
    const std::string cycle = "nodes: {start: a, a: {next: b}, b: {next: a}}";
    TruthTable table;
    EXPECT_EQ(walk("nodes: {start: a, a: {next: b}, b: {}}", table, 2), (Names{"a", "b"}));
    try {
        walk(cycle, table, 5);
        ADD_FAILURE() << "no trip";
    } catch (const zelvo::FluxLimitError& error) {
        EXPECT_STREQ(error.what(), "Flux Safety Trip: Exceeded 5 operations. Check for infinite loops.");
    }
    EXPECT_THROW(walk("nodes: {start: a}", table, 0), zelvo::FluxLimitError);
}

// A key must start with exactly "if " in lower case with one space. The rest is trimmed of Unicode
// white space at both ends. One pair of quotes is removed only when the first quote's match is the
// last character: "''ready''" keeps its quotes because the first quote closes at once.
TEST(BranchKeys, ConditionOfEachKey) {
    const struct {
        std::string key;
        std::optional<std::string> condition;
    } cases[] = {
        {"if ready", "ready"},
        {"if 'ready'", "ready"},
        {"if \"ready\"", "ready"},
        {"if   x > 1  ", "x > 1"},
        {"if \t\u00a0\u3000'ready'\u2029 ", "ready"},  // Unicode white space at both ends
        {"if \"x == 'a'\"", "x == 'a'"},
        {"if 'a' == 'b'", "'a' == 'b'"},  // the first quote closes at the a: not a wrapping pair
        {"if 'a' == x", "'a' == x"},
        {"if x == 'a'", "x == 'a'"},
        {"if ''ready''", "''ready''"},
        {"if 'ready\"", "'ready\""},
        {"if '", "'"},
        {"if ''", ""},
        {"if ", ""},
        {"if \u00e9t\u00e9", "\u00e9t\u00e9"},  // letters outside ASCII are no white space
        {"If ready", std::nullopt},
        {"ifready", std::nullopt},
        {"if\tready", std::nullopt},
        {"else", std::nullopt},
        {" if ready", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(branch_condition(c.key), c.condition) << c.key;
}

// Only process names are listed, with run blocks entered. The while and if steps add nothing, so
// d, e and f are absent.
TEST(SimulateSteps, ProcessNamesWithRunBlocksEntered) {
    const zelvo::yaml::Document document = zelvo::yaml::parse_document(
        "steps: [a, {flux: run, steps: [b, {flux: run, steps: [c]}]}, {flux: while, condition: x, do: [d]},"
        " {flux: if, condition: y, then: [e], else: [f]}, {process: g}]");
    EXPECT_FALSE(zelvo::is_graph_document(*document.root));
    EXPECT_EQ(zelvo::simulate_steps(zelvo::parse_workflow_steps(*document.root).steps), (Names{"a", "b", "c", "g"}));
    EXPECT_EQ(zelvo::simulate_steps({}), Names{});
}

// Any top-level mapping key exactly "nodes" makes a graph, whatever its value or tag. A sequence,
// a scalar or a key with trailing space does not.
TEST(SimulateGraph, AnyNodesEntryMakesAGraph) {
    for (const char* yaml : {"nodes: ~", "nodes: 5", "nodes: []", "!t {nodes: {start: a}}"}) {
        EXPECT_TRUE(zelvo::is_graph_document(*zelvo::yaml::parse_document(yaml).root)) << yaml;
    }
    for (const char* yaml : {"steps: [a]", "[nodes]", "{'nodes ': {}}", "nodes"}) {
        EXPECT_FALSE(zelvo::is_graph_document(*zelvo::yaml::parse_document(yaml).root)) << yaml;
    }
}

}  // namespace
