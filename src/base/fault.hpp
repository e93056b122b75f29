// Fault: the exception for a broken invariant. Pure C++, so that the cores can throw it too.
#pragma once

#include <stdexcept>
#include <string>

namespace zelvo {

// A broken invariant inside a body. It reaches Python as the internal-fault exception, which
// derives from BaseException so that `except Exception` in host code does not swallow it.
//
// A destructor cannot see the type of the exception that is unwinding through it, yet Guarded
// must poison its lock for a fault and for nothing else. So every Fault object counts itself on
// its thread while it exists: a count that has grown since a lock was taken, while an exception
// unwinds, means a fault is what ends the holder. The count changes on failure paths only; a
// lock reads it once when taken. A Fault is never handed to another thread (no
// std::exception_ptr carries one). If one were, that fault would not poison on the thread that
// rethrows it, and both threads' counts would stay off by one; later locks would still judge
// rightly, since Guarded compares counts rather than testing for zero.
class Fault : public std::runtime_error {
public:
    explicit Fault(const std::string& what) : std::runtime_error(what) { ++alive_here_; }
    explicit Fault(const char* what) : std::runtime_error(what) { ++alive_here_; }
    // The exception object may be a copy of the thrown expression, and a handler may catch by
    // value: each copy counts while it lives.
    Fault(const Fault& other) noexcept : std::runtime_error(other) { ++alive_here_; }
    Fault& operator=(const Fault&) noexcept = default;
    ~Fault() override { --alive_here_; }

    // Faults that exist on the calling thread: in flight, being handled, or held.
    static long alive_on_this_thread() noexcept { return alive_here_; }

private:
    static inline thread_local long alive_here_ = 0;
};

}  // namespace zelvo
