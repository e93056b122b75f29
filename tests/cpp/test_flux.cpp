// Tests of the flux step parser: the step forms, every parse error, the empty-block warnings,
// the document-level lookup of "steps" and the debug texts of steps.
#include "fsm/flux.hpp"

#include "base/fault.hpp"

#include <gtest/gtest.h>

#include "flux_steps.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace zelvo {

// Declared in namespace zelvo so GoogleTest finds it by argument-dependent lookup and prints a
// mismatched FluxStep as its debug_text instead of raw bytes.
void PrintTo(const FluxStep& step, std::ostream* out) { *out << debug_text(step); }

}  // namespace zelvo

namespace {

using zelvo::FluxParseError;
using zelvo::FluxProgram;
using zelvo::FluxStep;
using zelvo::FluxSteps;
using zelvo::parse_workflow_steps;

using zelvo::testing::I;
using zelvo::testing::P;
using zelvo::testing::R;
using zelvo::testing::W;

// Parses the text as one YAML document and hands its root node to parse_workflow_steps, which
// returns the steps and the warnings it collected.
FluxProgram program_of(const std::string& yaml) { return parse_workflow_steps(*zelvo::yaml::parse_document(yaml).root); }

// The exact warning texts; the tests compare warning lists whole, string by string and in order.
const std::string kWarnWhile = "[FLUX-WARN] 'flux: while' has empty 'do' block. This may cause unexpected behavior.";
const std::string kWarnIf = "[FLUX-WARN] 'flux: if' has empty 'then' and 'else' blocks.";
const std::string kWarnRun = "[FLUX-WARN] 'flux: run' has empty 'steps' block.";

TEST(FluxParse, TheFourFormsNestedAsWritten) {
    // The run's inner list is written in flow style inside block style and holds a name and an if
    // with only an else block.
    const FluxProgram program = program_of(R"(
steps:
  - load
  - flux: while
    condition: count < 3
    do:
      - step
  - flux: if
    condition: ok
    then:
      - process: save
  - flux: run
    steps: [a, {flux: if, condition: x, else: [b]}]
)");
    EXPECT_EQ(program.steps,
              (FluxSteps{P("load"), W("count < 3", {P("step")}), I("ok", {P("save")}, {}), R({P("a"), I("x", {}, {P("b")})})}));
    EXPECT_TRUE(program.warnings.empty());
}

TEST(FluxParse, ItemsAndFieldsReadAsTheYamlGivesThem) {
    const struct {
        std::string yaml;
        FluxSteps steps;
    } cases[] = {
        // "process" is tested before "flux", and other keys are ignored.
        {"steps: [{process: p, flux: while}]", {P("p")}},
        {"steps: [{process: p, note: 5}]", {P("p")}},
        {"steps: [{flux: run, steps: [a], extra: [5]}]", {R({P("a")})}},
        // Tags are looked through, on items, values and the root.
        {"steps: [!custom load, {process: !x save}, !t {flux: run, steps: [a]}]", {P("load"), P("save"), R({P("a")})}},
        {"!root {steps: [a]}", {P("a")}},
        {"steps: !!seq [a]", {P("a")}},
        // Names may be empty; conditions are kept exactly, blanks and newlines included.
        {"steps: ['', {process: ''}]", {P(""), P("")}},
        {"steps: [{flux: while, condition: '  x > 1  ', do: [a]}]", {W("  x > 1  ", {P("a")})}},
        {"steps:\n  - flux: if\n    condition: |\n      ok\n    then: [a]\n", {I("ok\n", {P("a")}, {})}},
        {"steps: [\"a\\0b\"]", {P(std::string("a\0b", 3))}},
        // A quoted number is a string; a repeated key reads as its later value.
        {"steps: ['5', {process: a, process: b}]", {P("5"), P("b")}},
        // An alias block is parsed where it is used.
        {"defs: &body [x, y]\nsteps: [{flux: run, steps: *body}, {flux: while, condition: c, do: *body}]",
         {R({P("x"), P("y")}), W("c", {P("x"), P("y")})}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(program_of(c.yaml).steps, c.steps) << c.yaml;
    }
}

// Each of these texts gives no steps and no warnings rather than an error: "steps" missing, null,
// a scalar, a map or an empty sequence, a root that is no mapping, or a key that differs by a
// trailing blank.
TEST(FluxParse, StepsOtherThanASequenceGiveNothing) {
    for (const std::string yaml : {"", "other: [a]", "steps:", "steps: ~", "steps: 7", "steps: a", "steps: {a: b}", "steps: []",
                                   "[a, b]", "a", "{'steps ': [a]}"}) {
        const FluxProgram program = program_of(yaml);
        EXPECT_TRUE(program.steps.empty()) << yaml;
        EXPECT_TRUE(program.warnings.empty()) << yaml;
    }
}

// Values that are neither string nor mapping are named in a debug form such as Number(5) or Null,
// and a mapping with neither process nor flux is printed whole. Flux names must match exactly, so
// While and ' while' are refused. A condition must be a string, so 5 and true are refused, and the
// block of while and run must be a sequence.
TEST(FluxParse, EveryErrorTextAsTheItemsGiveIt) {
    const struct {
        std::string steps;
        std::string message;
    } cases[] = {
        {"[5]", "Invalid step type: expected string or mapping, got Number(5)"},
        {"[~]", "Invalid step type: expected string or mapping, got Null"},
        {"[true]", "Invalid step type: expected string or mapping, got Bool(true)"},
        {"[[a]]", "Invalid step type: expected string or mapping, got Sequence [String(\"a\")]"},
        {"[!!int 5]", "Invalid step type: expected string or mapping, got TaggedValue { tag: !!int, value: Number(5) }"},
        {"[{name: x}]", "Unknown step format: Mapping {\"name\": String(\"x\")}"},
        {"[{}]", "Unknown step format: Mapping {}"},
        {"[!t {5: x}]", "Unknown step format: TaggedValue { tag: !t, value: Mapping {5: String(\"x\")} }"},
        {"[{process: 5, flux: run, steps: [a]}]", "'process' value must be a string"},
        {"[{process: [a]}]", "'process' value must be a string"},
        {"[{process: }]", "'process' value must be a string"},
        {"[{flux: 5}]", "'flux' value must be a string"},
        {"[{flux: [while]}]", "'flux' value must be a string"},
        {"[{flux: While}]", "Unknown flux type: 'While'"},
        {"[{flux: ' while'}]", "Unknown flux type: ' while'"},
        {"[{flux: while, do: [a]}]", "'flux: while' requires 'condition' field"},
        {"[{flux: while, condition: 5, do: [a]}]", "'flux: while' requires 'condition' field"},
        {"[{flux: while, condition: c}]", "'flux: while' requires 'do' block"},
        {"[{flux: while, condition: c, do: a}]", "'flux: while' requires 'do' block"},
        {"[{flux: while, condition: c, do: {a: b}}]", "'flux: while' requires 'do' block"},
        {"[{flux: if, then: [a]}]", "'flux: if' requires 'condition' field"},
        {"[{flux: if, condition: true, then: [a]}]", "'flux: if' requires 'condition' field"},
        {"[{flux: run}]", "'flux: run' requires 'steps' block"},
        {"[{flux: run, steps: ~}]", "'flux: run' requires 'steps' block"},
        // Inner errors come out unchanged, and only the first error of a list.
        {"[{flux: while, condition: c, do: [{flux: run}]}]", "'flux: run' requires 'steps' block"},
        {"[a, 5, {flux: nope}]", "Invalid step type: expected string or mapping, got Number(5)"},
        // "then" is parsed before "else".
        {"[{flux: if, condition: c, then: [7], else: [{flux: x}]}]",
         "Invalid step type: expected string or mapping, got Number(7)"},
        {"[{flux: if, condition: c, then: [a], else: [{flux: x}]}]", "Unknown flux type: 'x'"},
    };
    for (const auto& c : cases) {
        try {
            // Parsing is expected to throw. Only FluxParseError is caught, so any other exception
            // fails the test as an error.
            program_of("steps: " + c.steps);
            ADD_FAILURE() << "parsed: " << c.steps;
        } catch (const FluxParseError& error) {
            EXPECT_EQ(error.what(), c.message) << c.steps;
        }
    }
}

// An empty while do or run steps warns, as does an if whose then and else are both empty. An if
// with a non-empty else does not warn.
TEST(FluxParse, EmptyBlocksWarnInnerFirst) {
    const struct {
        std::string steps;
        FluxSteps parsed;
        std::vector<std::string> warnings;
    } cases[] = {
        {"[{flux: while, condition: c, do: []}]", {W("c", {})}, {kWarnWhile}},
        {"[{flux: run, steps: []}]", {R({})}, {kWarnRun}},
        {"[{flux: if, condition: c}]", {I("c", {}, {})}, {kWarnIf}},
        // A "then" that is no sequence is an empty branch, not an error.
        {"[{flux: if, condition: c, then: {process: a}}]", {I("c", {}, {})}, {kWarnIf}},
        {"[{flux: if, condition: c, then: [], else: 5}]", {I("c", {}, {})}, {kWarnIf}},
        {"[{flux: if, condition: c, else: [a]}]", {I("c", {}, {P("a")})}, {}},
        // Inner blocks are parsed, and warn, before the block that holds them is judged.
        {"[{flux: run, steps: [{flux: while, condition: c, do: []}]}, {flux: run, steps: []}]",
         {R({W("c", {})}), R({})},
         {kWarnWhile, kWarnRun}},
        {"[{flux: if, condition: c, then: [{flux: run, steps: []}], else: [{flux: if, condition: d}]}]",
         {I("c", {R({})}, {I("d", {}, {})})},
         {kWarnRun, kWarnIf}},
    };
    for (const auto& c : cases) {
        const FluxProgram program = program_of("steps: " + c.steps);
        EXPECT_EQ(program.steps, c.parsed) << c.steps;
        EXPECT_EQ(program.warnings, c.warnings) << c.steps;
    }
}

TEST(FluxParse, WarningsBeforeAnErrorComeWithIt) {
    try {
        // Parsing stops at the 5. The warnings of the run and the if before it are carried on the
        // error, and the run after it is never reached, so only two warnings come out.
        program_of("steps: [{flux: run, steps: []}, {flux: if, condition: c}, 5, {flux: run, steps: []}]");
        ADD_FAILURE() << "parsed";
    } catch (const FluxParseError& error) {
        EXPECT_EQ(error.warnings(), (std::vector<std::string>{kWarnRun, kWarnIf}));
    }
}

TEST(FluxParse, DeepNestingWithinTheYamlLimitParses) {
    // Each run adds a mapping and a sequence: 499 runs plus the root stay within the reader's limit.
    const std::size_t runs = 499;
    // The steps mapping, two collections for each of the 499 runs and the innermost [leaf] make 1
    // + 998 + 1 = 1000 nested collections.
    std::string yaml = "steps: ";
    for (std::size_t i = 0; i < runs; ++i) yaml += "[{flux: run, steps: ";
    yaml += "[leaf]";
    for (std::size_t i = 0; i < runs; ++i) yaml += "}]";
    const FluxProgram program = program_of(yaml);
    // Walks down one run per level. std::get throws std::bad_variant_access if a level's only step
    // is not a Run.
    const FluxSteps* level = &program.steps;
    for (std::size_t i = 0; i < runs; ++i) {
        ASSERT_EQ(level->size(), 1u);
        level = &std::get<FluxStep::Run>(level->front().form).steps;
    }
    EXPECT_EQ(*level, FluxSteps{P("leaf")});
}

TEST(FluxParse, OnlyASequenceCanBeParsed) {
    // Unlike parse_workflow_steps, which returns nothing for texts without a sequence,
    // parse_flux_steps is expected to throw a Fault when handed a mapping.
    EXPECT_THROW(zelvo::parse_flux_steps(*zelvo::yaml::parse_document("{a: b}").root), zelvo::Fault);
}

TEST(FluxDebug, StepsAsKindAndFields) {
    const struct {
        FluxStep step;
        std::string text;
    } cases[] = {
        {P("load"), "Process { name: \"load\" }"},
        {P("a\"b\\c\n\x01"), "Process { name: \"a\\\"b\\\\c\\n\\u{1}\" }"},
        {W("count < 3", {}), "While { condition: \"count < 3\", do_steps: [] }"},
        {W("c", {P("a"), P("b")}), "While { condition: \"c\", do_steps: [Process { name: \"a\" }, Process { name: \"b\" }] }"},
        {I("ok", {P("a")}, {}), "If { condition: \"ok\", then_steps: [Process { name: \"a\" }], else_steps: [] }"},
        {R({R({}), I("x", {}, {W("y", {})})}),
         "Run { steps: [Run { steps: [] }, If { condition: \"x\", then_steps: [], else_steps: "
         "[While { condition: \"y\", do_steps: [] }] }] }"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_text(c.step), c.text);
}

}  // namespace
