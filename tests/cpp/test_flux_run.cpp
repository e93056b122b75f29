// Tests of the flux runner: the plan's layout, the cost of each form, the limit, errors from the
// host, and random programs checked against a plain recursive walk of the step tree.
#include "fsm/flux_run.hpp"

#include <gtest/gtest.h>

#include "flux_steps.hpp"

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zelvo::FluxHost;
using zelvo::FluxLimitError;
using zelvo::FluxPlan;
using zelvo::FluxRun;
using zelvo::FluxStep;
using zelvo::FluxSteps;
using zelvo::OperationCounter;

using zelvo::testing::I;
using zelvo::testing::P;
using zelvo::testing::R;
using zelvo::testing::W;

// A condition named "tN" is true for its first N evaluations, "yes" always, anything else never;
// a process named "boom" throws. Everything the runner asks is recorded.
class ScriptedHost final : public FluxHost {
public:
    // The host keeps only a reference to the plan and resolves every name and condition index
    // through it, so the plan must outlive the host; Trial ensures this by declaring plan before
    // host.
    explicit ScriptedHost(const FluxPlan& plan) : plan_(plan) {}

    // The name is recorded before the "boom" check, so calls lists "boom" even though the runner's
    // executed list never gets it. An index outside names() makes at() throw std::out_of_range.
    void run_process(std::uint32_t name) override {
        const std::string& text = plan_.names().at(name);
        calls.push_back(text);
        if (text == "boom") throw std::runtime_error("boom");
    }
    // The count is read, then incremented, so the first evaluation of a text sees 0; for "t2" the
    // answers run true, true, false, false and so on.
    bool test_condition(std::uint32_t condition) override {
        const std::string& text = plan_.conditions().at(condition);
        tests.push_back(text);
        return condition_truth(text, evaluations_[text]++);
    }
    // Records the count the runner passes with each step, so the test of start counts can check
    // where each step falls in the running total.
    void step_started(std::uint32_t count, const FluxStep& step) override {
        started.push_back(std::to_string(count) + " " + zelvo::debug_text(step));
    }

    // Static, so ModelRun applies exactly the same truth rule and the two stay comparable. "t0" is
    // false from the start, and names such as "no", "c0" or "c1" are always false.
    static bool condition_truth(const std::string& text, int evaluated_before) {
        if (text == "yes") return true;
        if (text.size() > 1 && text[0] == 't') return evaluated_before < std::stoi(text.substr(1));
        return false;
    }

    // Public records read directly by the tests; they grow across every run made through the same
    // host.
    std::vector<std::string> calls, tests, started;

private:
    const FluxPlan& plan_;
    // Per-text evaluation counts; operator[] inserts 0 the first time a text is asked.
    std::map<std::string, int> evaluations_;
};

// The defaulted == compares all four fields, so a run and the model must agree on names, count and
// both flags at once.
struct Outcome {
    std::vector<std::string> executed;
    std::uint32_t count = 0;
    bool tripped = false;
    bool host_threw = false;

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Lets gtest print a differing outcome, for example "{count 4, tripped, [a b c ]}".
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    out << "{count " << outcome.count << (outcome.tripped ? ", tripped" : "") << (outcome.host_threw ? ", threw" : "") << ", [";
    for (const auto& name : outcome.executed) out << name << ' ';
    return out << "]}";
}

// A plan, a host over it and one run.
struct Trial {
    // Members are built in declaration order, plan then host, so host binds to a plan that is
    // already built.
    explicit Trial(const FluxSteps& steps) : plan(steps), host(plan) {}

    // Each call makes a fresh FluxRun and counter, but the host's condition counts carry over from
    // earlier calls. The executed names and the count are read after either exception, so partial
    // progress shows in the outcome.
    Outcome run(std::uint32_t limit) {
        FluxRun run{.counter = OperationCounter(limit)};
        Outcome outcome;
        try {
            zelvo::run_flux(plan, host, run);
        } catch (const FluxLimitError&) {
            outcome.tripped = true;
        } catch (const std::runtime_error&) {
            outcome.host_threw = true;
        }
        for (std::uint32_t name : run.executed) outcome.executed.push_back(plan.names().at(name));
        outcome.count = run.counter.count();
        return outcome;
    }

    FluxPlan plan;
    ScriptedHost host;
};

// A new Trial per call starts every condition count at zero, matching the fresh ModelRun it is
// compared with.
Outcome run_plan(const FluxSteps& steps, std::uint32_t limit) { return Trial(steps).run(limit); }

// The rules as they read, walking the tree itself: the model the plan must agree with.
class ModelRun {
public:
    explicit ModelRun(std::uint32_t limit) : limit_(limit) {}

    // Catches the same two exceptions as Trial::run, so a trip or a host error ends both runs the
    // same way.
    Outcome run(const FluxSteps& steps) {
        try {
            block(steps);
        } catch (const FluxLimitError&) {
            outcome_.tripped = true;
        } catch (const std::runtime_error&) {
            outcome_.host_threw = true;
        }
        return outcome_;
    }

private:
    // Increments first, then compares, so a trip leaves the count at limit + 1: with limit 0 the
    // very first step gives count 1 and throws.
    void count() {
        if (++outcome_.count > limit_) throw FluxLimitError(limit_);
    }
    bool test(const std::string& text) { return ScriptedHost::condition_truth(text, evaluations_[text]++); }
    // Every step costs 1 before it acts. A "boom" throws before its name is appended, matching the
    // runner's executed list.
    void block(const FluxSteps& steps) {
        for (const FluxStep& step : steps) {
            count();
            if (const auto* p = std::get_if<FluxStep::Process>(&step.form)) {
                if (p->name == "boom") throw std::runtime_error("boom");
                outcome_.executed.push_back(p->name);
            } else if (const auto* w = std::get_if<FluxStep::While>(&step.form)) {
                // Only a true test costs another 1, before its body; the final false test is free.
                // For W("t2", {P("x")}) this gives 1 + 2 × (1 + 1) = 5.
                while (test(w->condition)) {
                    count();
                    block(w->do_steps);
                }
            } else if (const auto* i = std::get_if<FluxStep::If>(&step.form)) {
                // The condition test itself costs nothing; only the chosen branch is walked and
                // counted.
                block(test(i->condition) ? i->then_steps : i->else_steps);
            } else {
                // Any form other than Process, While or If is treated as Run.
                block(std::get<FluxStep::Run>(step.form).steps);
            }
        }
    }

    std::uint32_t limit_;
    Outcome outcome_;
    std::map<std::string, int> evaluations_;
};

// Steps are laid out flat in document order, with names and conditions listed in order of first
// appearance. As the expected rows show, a Process's body_end and next are its own index + 1. An
// If's body_end is where its else steps begin (5) and its next is past both branches (6). While
// and Run have body_end equal to next, one past their body; the empty Run at 8 gives 9.
TEST(FluxPlan, LaysStepsOutInDocumentOrder) {
    const FluxPlan plan(FluxSteps{P("a"), W("c0", {P("b")}), I("c1", {P("c")}, {P("d")}), R({P("e"), R({})})});
    using Op = FluxPlan::Op;
    const struct {
        Op op;
        std::uint32_t text, body_end, next;
    } expected[] = {
        {Op::Process, 0, 1, 1}, {Op::While, 0, 3, 3}, {Op::Process, 1, 3, 3}, {Op::If, 1, 5, 6},  {Op::Process, 2, 5, 5},
        {Op::Process, 3, 6, 6}, {Op::Run, 0, 9, 9},   {Op::Process, 4, 8, 8}, {Op::Run, 0, 9, 9},
    };
    // Asserting the size stops the loop below from indexing past the code.
    ASSERT_EQ(plan.code().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const FluxPlan::Instruction& got = plan.code()[i];
        EXPECT_EQ(got.op, expected[i].op) << i;
        EXPECT_EQ(got.text, expected[i].text) << i;
        EXPECT_EQ(got.body_end, expected[i].body_end) << i;
        EXPECT_EQ(got.next, expected[i].next) << i;
    }
    EXPECT_EQ(plan.names(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(plan.conditions(), (std::vector<std::string>{"c0", "c1"}));
    // Instruction 3, the If, points back at the third top-level step in the plan's own copy of the
    // steps.
    EXPECT_EQ(plan.code()[3].step, &plan.steps()[2]);
}

// Example for the shared counter: R is 1 and a is 2, then W is 3, its one pass is 4 and b is 5. t1
// then tests false at no cost, and c makes 6, which trips the limit of 5.
TEST(FluxRun, CostOfEachFormAndTheLimit) {
    const struct {
        const char* what;
        FluxSteps steps;
        std::uint32_t limit;
        Outcome outcome;
    } cases[] = {
        {"an empty list runs under a zero limit", {}, 0, {}},
        {"the first step trips a zero limit", {P("a")}, 0, {.count = 1, .tripped = true}},
        {"three steps fit a limit of three", {P("a"), P("b"), P("c")}, 3, {.executed = {"a", "b", "c"}, .count = 3}},
        {"a fourth trips before it runs",
         {P("a"), P("b"), P("c"), P("d")},
         3,
         {.executed = {"a", "b", "c"}, .count = 4, .tripped = true}},
        {"an endless empty while makes limit - 1 passes", {W("yes", {})}, 5, {.count = 6, .tripped = true}},
        {"a while false at first costs 1", {W("t0", {P("x")})}, 1, {.count = 1}},
        {"each pass costs 1 plus its body", {W("t2", {P("x")})}, 5, {.executed = {"x", "x"}, .count = 5}},
        {"if: 1 plus the branch taken", {I("yes", {P("a")}, {P("b"), P("c"), P("d")})}, 2, {.executed = {"a"}, .count = 2}},
        {"if: the other branch is not counted", {I("no", {P("a"), P("b")}, {P("c")})}, 2, {.executed = {"c"}, .count = 2}},
        {"run: 1 plus its body", {R({P("a"), R({P("b")})})}, 4, {.executed = {"a", "b"}, .count = 4}},
        {"the counter is shared by nested blocks",
         {R({P("a")}), W("t1", {P("b")}), P("c")},
         5,
         {.executed = {"a", "b"}, .count = 6, .tripped = true}},
        {"a host error ends the run, keeping what was done",
         {P("a"), R({P("boom"), P("b")}), P("c")},
         100,
         {.executed = {"a"}, .count = 3, .host_threw = true}},
    };
    for (const auto& c : cases) EXPECT_EQ(run_plan(c.steps, c.limit), c.outcome) << c.what;
}

// A while costs 1 and its 1000 empty passes add 1000, for 1001. The test checks that the largest
// possible limit never trips.
TEST(FluxRun, TheLargestLimitIsNotTripped) { EXPECT_EQ(run_plan({W("t1000", {})}, UINT32_MAX), (Outcome{.count = 1001})); }

// A limit of 2 allows two counts; the third exceeds it, and the message names the limit.
TEST(FluxRun, TheTripNamesTheLimit) {
    OperationCounter counter(2);
    counter.count_one();
    counter.count_one();
    try {
        counter.count_one();
        ADD_FAILURE() << "no trip";
    } catch (const FluxLimitError& error) {
        EXPECT_STREQ(error.what(), "Flux Safety Trip: Exceeded 2 operations. Check for infinite loops.");
    }
}

// Loop passes add to the count without a step_started call, so x starts at 3 and 5. The If starts
// at 6 and its else step at 7. t2 is asked three times, the last time false, and "no" once.
TEST(FluxRun, StepsStartWithTheirCountAndConditionsAreAskedInOrder) {
    Trial trial({W("t2", {P("x")}), I("no", {}, {P("y")})});
    trial.run(100);
    const ScriptedHost* host = &trial.host;
    EXPECT_EQ(host->started, (std::vector<std::string>{
                                 "1 While { condition: \"t2\", do_steps: [Process { name: \"x\" }] }",
                                 "3 Process { name: \"x\" }",
                                 "5 Process { name: \"x\" }",
                                 "6 If { condition: \"no\", then_steps: [], else_steps: [Process { name: \"y\" }] }",
                                 "7 Process { name: \"y\" }",
                             }));
    EXPECT_EQ(host->tests, (std::vector<std::string>{"t2", "t2", "t2", "no"}));
    EXPECT_EQ(host->calls, (std::vector<std::string>{"x", "x", "y"}));
}

// Random trees of every form, nested a few levels, with loops of a few passes.
FluxSteps random_steps(std::mt19937& random, int depth) {
    const std::vector<std::string> names = {"a", "b", "c", "boom"};
    const std::vector<std::string> conditions = {"yes", "no", "t0", "t1", "t2", "t3"};
    FluxSteps steps;
    // Zero to three steps per block, so empty bodies and branches are common.
    const int count = std::uniform_int_distribution<int>(0, 3)(random);
    for (int i = 0; i < count; ++i) {
        // At depth 0 only processes are made, so no tree nests deeper than the starting depth.
        const int kind = depth == 0 ? 0 : std::uniform_int_distribution<int>(0, 3)(random);
        // A "boom" is rare, so that most runs go to their end.
        const auto name = [&] { return names[std::uniform_int_distribution<int>(0, 30)(random) == 0 ? 3 : random() % 3]; };
        const auto condition = [&] { return conditions[random() % conditions.size()]; };
        if (kind == 0) steps.push_back(P(name()));
        if (kind == 1) steps.push_back(W(condition() == "yes" ? "t2" : condition(), random_steps(random, depth - 1)));
        if (kind == 2) steps.push_back(I(condition(), random_steps(random, depth - 1), random_steps(random, depth - 1)));
        if (kind == 3) steps.push_back(R(random_steps(random, depth - 1)));
    }
    return steps;
}

// The seed is fixed, so failures repeat. Each tree runs under four limits, from an immediate trip
// at 0 to 1000, which most trees finish under.
TEST(FluxRun, AgreesWithAWalkOfTheTree) {
    std::mt19937 random(20240611);
    for (int trial = 0; trial < 2000; ++trial) {
        const FluxSteps steps = random_steps(random, 4);
        for (std::uint32_t limit : {0u, 3u, 10u, 1000u}) {
            EXPECT_EQ(run_plan(steps, limit), ModelRun(limit).run(steps)) << "trial " << trial << " limit " << limit;
        }
    }
}

}  // namespace
