// Ref: an owned strong reference to a Python object.
#pragma once

#include "python.hpp"
#include "thread_exit.hpp"

#include <utility>

namespace zelvo::py {

namespace detail {
// Py_DECREF as a function, for into_python(). Not noexcept: the unwind must reach into_python's catch.
inline void decref(PyObject* object) { Py_DECREF(object); }
}  // namespace detail

// Owns one strong reference; releases it when destroyed. Copying takes a new reference, so a Ref
// can be stored in containers and in the persistent maps. All operations need the interpreter lock.
// Releasing the last reference can run Python code (a __del__, a weakref callback), so it goes
// through into_python() like any other call that can.
class Ref {
public:
    Ref() noexcept = default;

    // Adopt a new reference (the result of a call that returns one). Null is allowed.
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    // Take a new reference to an object we were lent.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }
    static Ref none() noexcept { return borrow(Py_None); }

    Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    ~Ref() {
        if (obj_) into_python<detail::decref>(obj_);
    }

    PyObject* get() const noexcept { return obj_; }
    // Hand the reference to the caller (typically back to the interpreter).
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    bool is(PyObject* other) const noexcept { return obj_ == other; }
    bool is_none() const noexcept { return obj_ == Py_None; }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

}  // namespace zelvo::py
