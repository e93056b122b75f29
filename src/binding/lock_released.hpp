// Waiting with the interpreter lock released, and taking the lock back without being unwound.
//
// The module gives up the interpreter lock only to wait (a blocking signal receive, the registry
// file's lock), and such a wait still ends on Ctrl-C: it waits in slices of at most
// kSignalCheckInterval and runs the signal handlers between them, with the lock held.
//
// Taking the lock is where the interpreter may end a thread: once finalisation has begun, a thread
// that asks for the lock is ended from inside the request by a forced unwind
// (abi::__forced_unwind), which would run C++ destructors without the lock and abort at the first
// noexcept frame. So a thread that finds the interpreter going away, or is being unwound while it
// asks for the lock, hangs instead (thread_exit.hpp): it sleeps until the process ends, holding
// nothing.
#pragma once

#include "error.hpp"
#include "python.hpp"
#include "thread_exit.hpp"

#include <algorithm>
#include <chrono>

namespace zelvo::py {

inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Whether this thread may take the interpreter lock: once finalisation has begun, taking it ends
// the thread.
inline bool interpreter_going_away() noexcept { return !Py_IsInitialized() || Py_IsFinalizing(); }

// Gives up the interpreter lock for its lifetime; the thread must hold it.
class InterpreterLockReleased {
public:
    InterpreterLockReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~InterpreterLockReleased() {
        if (interpreter_going_away()) hang_ended_thread();
        into_python<PyEval_RestoreThread>(state_);
    }
    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

private:
    PyThreadState* state_;
};

// Holds the interpreter lock for its lifetime on a thread that the interpreter did not start.
class InterpreterLockTaken {
public:
    InterpreterLockTaken() noexcept : state_(take()) {}
    ~InterpreterLockTaken() { PyGILState_Release(state_); }
    InterpreterLockTaken(const InterpreterLockTaken&) = delete;
    InterpreterLockTaken& operator=(const InterpreterLockTaken&) = delete;

private:
    static PyGILState_STATE take() noexcept {
        if (interpreter_going_away()) hang_ended_thread();
        return into_python<PyGILState_Ensure>();
    }

    PyGILState_STATE state_;
};

// Runs the signal handlers that are due (Python code); an exception one raises is thrown as Error.
inline void check_signals() {
    if (into_python<PyErr_CheckSignals>() < 0) throw_fetched();
}

// Waits with the interpreter lock released until `step` says the wait is over, or `deadline`
// passes. `step(slice)` waits at most `slice` without touching Python and returns whether it is
// over; between steps the signal handlers run, and an exception they raise ends the wait (thrown
// as Error). Returns whether `step` ended it, false when the deadline passed first.
template <class Step>
bool wait_with_lock_released(Step&& step,
                             std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
        bool over = false;
        {
            const InterpreterLockReleased released;
            over = step(std::min<Clock::duration>(left, kSignalCheckInterval));
        }
        if (over) return true;
        check_signals();
        if (Clock::now() >= deadline) return false;
    }
}

}  // namespace zelvo::py
