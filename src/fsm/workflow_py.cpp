// WorkflowEngine and FSMState: YAML workflows run through a host's executor, and their progress.
//
// The engine parses its document once, at construction, and lays the steps out as a FluxPlan
// (fsm/flux_run.hpp) with a Python str made for every process name, so a step costs a call of the
// executor and little else. A run holds a shared borrow of the engine throughout: nothing of the
// engine changes after construction except its progress record, its observers and its condition
// codes, which live behind their own locks, so runs on several threads may interleave.
//
// A process may return a coroutine; the run then waits, on its own thread, for the coroutine to
// finish on the event loop named by ctx["_loop"] (which execute_async provides). Waiting for the
// loop of the very thread that waits could never end, so that is refused.
#include "base/diagnostics.hpp"
#include "binding/bind.hpp"
#include "binding/call.hpp"
#include "binding/objects.hpp"
#include "fsm/flux.hpp"
#include "fsm/flux_conditions_py.hpp"
#include "fsm/flux_run.hpp"
#include "fsm/flux_simulate.hpp"
#include "fsm/fsm_record.hpp"
#include "yaml/yaml_tree.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::py {

template <>
struct ClassOf<FsmState> {
    static constexpr ClassId id = ClassId::FSMState;
};

namespace {

PyObject* value_error() { return PyExc_ValueError; }

constexpr const char* kMissingLoop =
    "Async process returned coroutine but '_loop' missing in context. Ensure you used execute_async() or provided '_loop'.";
constexpr const char* kLoopOfThisThread =
    "Async process returned coroutine but '_loop' is the event loop of the calling thread, which would never run it "
    "while the workflow waits. Use execute_async() or run the loop on another thread.";

// The core's errors as the Python exceptions they stand for.
template <class F>
decltype(auto) with_core_errors(F&& work) {
    try {
        return std::forward<F>(work)();
    } catch (const FluxLimitError& error) {
        raise(exc::RuntimeError, error.what());
    } catch (const SimulationError& error) {
        raise(value_error, error.what());
    }
}

void write_line(std::string line) {
    line.push_back('\n');
    write_to_stderr(line);
}

// ---- FSMState -----------------------------------------------------------------------------------

std::string state_repr(const Shared<FsmState>& self) { return "FSMState." + std::string(fsm_state_name(*self)); }

long state_number(const Shared<FsmState>& self) { return long(*self); }

// Another FSMState by its number, anything else that converts to a 64-bit int as that int;
// nothing for the rest, whose comparison the other side or identity decides.
std::optional<long long> comparable_number(PyObject* other) {
    if (is_instance<FsmState>(other)) return static_cast<long long>(*Shared<FsmState>::held(other));
    const long long number = into_python<PyLong_AsLongLong>(other);
    if (number == -1 && PyErr_Occurred()) {
        discard_ordinary_error();
        return std::nullopt;
    }
    return number;
}

Ref compare_state(const Shared<FsmState>& self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) return Ref::borrow(Py_NotImplemented);
    const std::optional<long long> number = comparable_number(other);
    if (!number) return Ref::borrow(Py_NotImplemented);
    return to_ref((*number == static_cast<long long>(*self)) == (op == Py_EQ));
}

template <FsmState State>
Ref state_member(PyTypeObject* type) {
    return create_of_type(FsmState(State), type);
}

constinit const ClassAttribute state_attributes[] = {
    {"Pending", &state_member<FsmState::Pending>},     {"Running", &state_member<FsmState::Running>},
    {"WaitingIO", &state_member<FsmState::WaitingIO>}, {"Complete", &state_member<FsmState::Complete>},
    {"Failed", &state_member<FsmState::Failed>},       {nullptr, nullptr},
};

constinit const SlotEntry state_slots[] = {
    slot(Py_tp_repr, &unary_slot<&state_repr>),
    slot(Py_nb_int, &unary_slot<&state_number>),
    slot(Py_tp_richcompare, &richcompare_slot<&compare_state>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    {},
};

// ---- the engine record --------------------------------------------------------------------------

struct WorkflowEngine {
    static constexpr ClassId class_id = ClassId::WorkflowEngine;

    yaml::NodePtr document;  // the whole document, for simulation
    std::unique_ptr<const FluxPlan> plan;
    std::vector<Ref> process_names;  // a str for each name number of the plan
    std::uint32_t max_ops = 10000;
    bool debug = false;
    std::unique_ptr<FsmRecord> progress;
    std::unique_ptr<Guarded<std::vector<Ref>>> observers;
    std::unique_ptr<FluxConditions> conditions;
};

// Every observer is told of every change, with new FSMState objects for the old and the new
// state. Observers run with no lock held, so they may read the engine or add observers (which
// hear from the next change on); an ordinary error from one is dropped and the others still run.
void change_state(const WorkflowEngine& engine, FsmState next) {
    const FsmChange change = engine.progress->change_to(next);
    const std::vector<Ref> observers = *engine.observers->lock();
    for (const Ref& observer : observers) {
        try_ordinary([&] {
            Ref from = create(FsmState(change.from));
            Ref to = create(FsmState(change.to));
            return call(observer.get(), from, to);
        });
    }
    if (engine.debug)
        write_line("[FLUX-DEBUG] FSM State: " + std::string(fsm_state_name(change.from)) + " -> " +
                   std::string(fsm_state_name(change.to)));
}

// ---- running ------------------------------------------------------------------------------------

class PythonHost final : public FluxHost {
public:
    PythonHost(const WorkflowEngine& engine, PyObject* ctx, PyObject* executor)
        : engine_(engine), ctx_(ctx), executor_(executor) {}

    void run_process(std::uint32_t name) override {
        Ref result = call(executor_, engine_.process_names[name]);
        if (is_coroutine(result.get())) wait_on_loop(std::move(result));
    }

    bool test_condition(std::uint32_t condition) override {
        return engine_.conditions->evaluate(engine_.plan->conditions()[condition], ctx_, engine_.debug);
    }

    void step_started(std::uint32_t count, const FluxStep& step) override {
        if (engine_.debug) write_line("[FLUX-DEBUG] Op #" + std::to_string(count) + ": " + debug_text(step));
    }

private:
    // asyncio judges every result, None included: a host may have taught it other coroutine
    // types. The module is imported once a run; its function is looked up on every call.
    bool is_coroutine(PyObject* result) {
        if (!asyncio_) asyncio_ = check(into_python<PyImport_ImportModule>("asyncio"));
        return is_true(call_method<"iscoroutine">(asyncio_.get(), result).get());
    }

    // Blocks this thread until the coroutine has finished on the context's loop. A refused
    // coroutine is dropped unawaited, which the interpreter reports as a RuntimeWarning. Only the
    // loop running on this very thread is refused; anything else under "_loop" (None included) is
    // handed to asyncio, whose error then ends the run.
    void wait_on_loop(Ref coroutine) {
        Ref loop = dict_get(ctx_, interned<"_loop">());
        if (!loop) raise(exc::RuntimeError, kMissingLoop);
        Ref running = call_method<"_get_running_loop">(asyncio_.get());
        if (!running.is_none() && running.is(loop.get())) raise(exc::RuntimeError, kLoopOfThisThread);
        change_state(engine_, FsmState::WaitingIO);
        Ref future = call_method<"run_coroutine_threadsafe">(asyncio_.get(), coroutine, loop);
        call_method<"result">(future.get());
        change_state(engine_, FsmState::Running);
    }

    const WorkflowEngine& engine_;
    PyObject* ctx_;
    PyObject* executor_;
    Ref asyncio_;
};

Ref str_list(const std::vector<std::string>& names) {
    Ref list = check(PyList_New(Py_ssize_t(names.size())));
    for (std::size_t i = 0; i < names.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), to_ref(names[i]).release());
    return list;
}

Ref executed_names(const WorkflowEngine& engine, const std::vector<std::uint32_t>& executed) {
    Ref list = check(PyList_New(Py_ssize_t(executed.size())));
    for (std::size_t i = 0; i < executed.size(); ++i)
        PyList_SetItem(list.get(), Py_ssize_t(i), Py_NewRef(engine.process_names[executed[i]].get()));
    return list;
}

Ref execute(const Shared<WorkflowEngine>& self, Dict ctx, Ref executor) {
    // An executor, observer or condition may run this engine again from inside the run.
    RecursionGuard guard(" while running a workflow");
    const WorkflowEngine& engine = *self;
    Ref executed;
    try {
        change_state(engine, FsmState::Running);
        PythonHost host(engine, ctx.get(), executor.get());
        FluxRun run{.counter = OperationCounter(engine.max_ops)};
        with_core_errors([&] { run_flux(*engine.plan, host, run); });
        executed = executed_names(engine, run.executed);
    } catch (...) {
        change_state(engine, FsmState::Failed);
        throw;
    }
    change_state(engine, FsmState::Complete);
    return executed;
}

// The run itself happens when the caller awaits the result, on a worker thread of asyncio.
Ref execute_async(const Object<WorkflowEngine>& self, Dict ctx, Ref executor) {
    Ref asyncio = check(into_python<PyImport_ImportModule>("asyncio"));
    Ref loop = call_method<"get_running_loop">(asyncio.get());
    Ref context = dict_copy(ctx.get());
    dict_store(context.get(), interned<"_loop">(), loop.get());
    Ref bound_execute = check(into_python<PyObject_GetAttr>(self.get(), interned<"execute">()));
    return call_method<"to_thread">(asyncio.get(), bound_execute, context, executor);
}

void add_state_observer(const Shared<WorkflowEngine>& self, Ref callback) {
    self->observers->lock()->push_back(std::move(callback));
}

Ref simulate(const Shared<WorkflowEngine>& self, Dict ctx) {
    RecursionGuard guard(" while simulating a workflow");
    const WorkflowEngine& engine = *self;
    if (!is_graph_document(*engine.document)) return str_list(simulate_steps(engine.plan->steps()));
    const ConditionTest test = [&](const std::string& condition) {
        return engine.conditions->evaluate(condition, ctx.get(), engine.debug);
    };
    return str_list(with_core_errors([&] { return simulate_graph(*engine.document, test, engine.max_ops); }));
}

Ref fsm_state(const Shared<WorkflowEngine>& self) { return create(self->progress->state()); }

Ref state_history(const Shared<WorkflowEngine>& self) {
    const std::vector<FsmState> history = self->progress->history();
    Ref list = check(PyList_New(Py_ssize_t(history.size())));
    for (std::size_t i = 0; i < history.size(); ++i)
        PyList_SetItem(list.get(), Py_ssize_t(i), create(FsmState(history[i])).release());
    return list;
}

// ---- construction -------------------------------------------------------------------------------

yaml::Document read_document(const std::string& text) {
    try {
        return yaml::parse_document(text);
    } catch (const yaml::Error& error) {
        raise(value_error, std::string("Invalid YAML: ") + error.what());
    }
}

// The warnings of empty blocks are printed whether or not the steps parse.
FluxSteps read_steps(const yaml::Node& root) {
    try {
        FluxProgram program = parse_workflow_steps(root);
        for (const std::string& warning : program.warnings) write_line(warning);
        return std::move(program.steps);
    } catch (const FluxParseError& error) {
        for (const std::string& warning : error.warnings()) write_line(warning);
        raise(value_error, std::string("Parse error: ") + error.what());
    }
}

Ref construct(PyTypeObject* type, std::string yaml_config, std::uint32_t max_ops, bool debug) {
    yaml::Document document = read_document(yaml_config);
    FluxSteps steps = read_steps(*document.root);
    if (debug) write_line("[FLUX-DEBUG] Parsed " + std::to_string(steps.size()) + " top-level steps");
    auto plan = std::make_unique<const FluxPlan>(std::move(steps));
    std::vector<Ref> process_names;
    process_names.reserve(plan->names().size());
    for (const std::string& name : plan->names()) process_names.push_back(to_ref(name));
    return create_of_type(WorkflowEngine{.document = std::move(document.root),
                                         .plan = std::move(plan),
                                         .process_names = std::move(process_names),
                                         .max_ops = max_ops,
                                         .debug = debug,
                                         .progress = std::make_unique<FsmRecord>(),
                                         .observers = std::make_unique<Guarded<std::vector<Ref>>>(LockName{"workflow observers"}),
                                         .conditions = std::make_unique<FluxConditions>()},
                          type);
}

constinit MethodEntry engine_methods[] = {
    method<"execute", "(ctx, executor)", &execute,
           "Execute the workflow using the provided executor callback.\n\nArgs:\n    ctx: PyDict - Context for condition "
           "evaluation (e.g., {\"domain\": {...}, \"global\": {...}})\n    executor: Callable[[str], None] - Function to "
           "execute a process by name\n\nReturns:\n    List of executed process names (for debugging/logging)">(),
    method<"execute_async", "(ctx, executor)", &execute_async,
           "Execute the workflow asynchronously.\nWraps the synchronous execution in a thread (asyncio.to_thread) to avoid "
           "blocking the event loop.\nHandles FSM state transitions correctly for async steps by blocking the worker thread.">(),
    method<"add_state_observer", "(callback)", &add_state_observer,
           "Add an observer callback for state changes.\nCallback signature: (old_state, new_state) -> None">(),
    method<"simulate", "(ctx)", &simulate,
           "Legacy method for backward compatibility with existing tests.\nReturns the simulated execution path without "
           "actually executing.">(),
    {},
};

constinit PyGetSetDef engine_getsets[] = {
    getter<"fsm_state", &fsm_state, "Get current FSM state.">(),
    getter<"state", &fsm_state, "Alias for fsm_state (for test compatibility).">(),
    getter<"state_history", &state_history, "Get state transition history.">(),
    {},
};

}  // namespace

const ClassRecord workflow_engine_class =
    class_record<WorkflowEngine>({.name = "WorkflowEngine",
                                  .module = "builtins",
                                  .text_signature = "(yaml_config, max_ops=10000, debug=False)",
                                  .subclassable = true,
                                  .constructor = constructor<WorkflowEngine, &construct>(),
                                  .methods = engine_methods,
                                  .getsets = engine_getsets});

const ClassRecord fsm_state_class = class_record<FsmState>(
    {.name = "FSMState",
     .module = "zelvo_core",
     .doc = "FSM State for Workflow execution tracking.\nSupports: Pending -> Running -> WaitingIO -> Complete/Failed",
     .slots = state_slots,
     .class_attributes = state_attributes});

}  // namespace zelvo::py
