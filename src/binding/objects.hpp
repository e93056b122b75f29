// Small helpers over Python objects that several classes share.
#pragma once

#include "base/stack.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "text.hpp"
#include "thread_exit.hpp"

#include <optional>
#include <string>

namespace zelvo::py {

// Values of the interpreter's own immutable scalar types (exactly, not subclasses): they have no
// __dict__ and no supervisor_target, so the lookups for either can be skipped.
inline bool is_plain_scalar(PyObject* value) noexcept {
    return value == Py_None || PyLong_CheckExact(value) || PyUnicode_CheckExact(value) || PyFloat_CheckExact(value) ||
           PyBool_Check(value) || PyBytes_CheckExact(value);
}

// A value that carries `supervisor_target` (a proxy) stands for that target; when the lookup
// fails with an ordinary error (see call.hpp) the value stands for itself. Any other failure
// (KeyboardInterrupt, SystemExit, RecursionError, another BaseException) is thrown as Error.
Ref unwrap_supervisor_target(PyObject* value);

// str(value), or "<unprintable {} object>" after reporting an ordinary failure to the unraisable
// hook. Any other failure is thrown as Error.
std::string str_or_unprintable(PyObject* value);

// Calls visit(key, value) for each item, holding both references, so that Python code run by
// the visitor cannot free them under us.
template <class F>
void for_each_item(PyObject* dict, F&& visit) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        Ref held_key = Ref::borrow(key);
        Ref held_value = Ref::borrow(value);
        visit(held_key.get(), held_value.get());
    }
}

// The truth of a comparison's result `r`. An array-like result has no truth value of its own
// (an ordinary error) and is asked for r.all(); an ordinary failure of all() means false. What an
// error of the truth of all()'s result means differs between callers: `all_truth` says.
enum class AllTruthError { propagates, means_false };
bool comparison_truth(PyObject* result, AllTruthError all_truth);

// The interpreter's generic attribute lookup on `self`; a null Ref when it fails with
// AttributeError (cleared), so that a class can fall back to something of its own.
Ref generic_attribute(PyObject* self, PyObject* name);

// The same lookup for an object whose type gives its instances no __dict__: the name is looked
// for on the type first, so a name that is not there costs no AttributeError object.
Ref generic_attribute_of_dictless(PyObject* self, PyObject* name);

// ---- dict, set and list operations on caller keys and values --------------------------------
//
// Each of these can run Python code inside the interpreter's call: hashing a key of a str (or
// other) subclass with its own __hash__, comparing it with a stored key of the same hash (__eq__),
// releasing the value that a store replaces (its __del__), reading a dict subclass that iterates
// in its own way. So each goes through into_python() (thread_exit.hpp). Exact str keys among exact
// str keys run none of this, and for them the wrapping costs nothing.

// dict lookup that raises the lookup's error; null Ref when absent.
Ref dict_get(PyObject* dict, PyObject* key);

// dict[key] = value, for a dict or a dict subclass (whose own __setitem__ is not used).
inline void dict_store(PyObject* dict, PyObject* key, PyObject* value) {
    check_status(into_python<PyDict_SetItem>(dict, key, value));
}

// Whether `dict` holds `key`; raises the lookup's error.
inline bool dict_contains(PyObject* dict, PyObject* key) { return check_status(into_python<PyDict_Contains>(dict, key)) == 1; }

// A new dict with the items of `dict` (a dict subclass with its own __iter__ is read through its
// keys() and __getitem__).
inline Ref dict_copy(PyObject* dict) { return check(into_python<PyDict_Copy>(dict)); }

// dict.update(other), for a mapping `other`.
inline void dict_update(PyObject* dict, PyObject* other) { check_status(into_python<PyDict_Update>(dict, other)); }

// list[index] = item for an index within the list, taking over `item`; releases the item replaced.
inline void list_store(PyObject* list, Py_ssize_t index, Ref item) {
    check_status(into_python<PyList_SetItem>(list, index, item.release()));
}

// set.add(key), and whether `set` holds `key`; both raise the hashing's error.
inline void set_add(PyObject* set, PyObject* key) { check_status(into_python<PySet_Add>(set, key)); }
inline bool set_contains(PyObject* set, PyObject* key) { return check_status(into_python<PySet_Contains>(set, key)) == 1; }

// The truth of `value` (its __bool__ or __len__); raises their error.
inline bool is_true(PyObject* value) { return check_status(into_python<PyObject_IsTrue>(value)) == 1; }

// A module attribute, such as copy.deepcopy, looked up through an import on every call.
Ref import_attribute(const char* module, const char* name);

// Guards a recursive walk over caller data so that a cyclic or very deep structure raises
// RecursionError instead of overflowing the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (stack_nearly_exhausted()) raise(exc::RecursionError, std::string("maximum recursion depth exceeded") + where);
        if (Py_EnterRecursiveCall(where)) throw_fetched();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The guard for one item or attribute access to `target`, taken only where that access can come
// back into our own code directly: an exact dict or list reaches Python code only through the
// interpreter's evaluation loop (a key's __hash__ or __eq__, an index's __index__), which counts
// its own depth.
class AccessGuard {
public:
    AccessGuard(PyObject* target, const char* where) {
        if (!PyDict_CheckExact(target) && !PyList_CheckExact(target)) guard_.emplace(where);
    }

private:
    std::optional<RecursionGuard> guard_;
};

}  // namespace zelvo::py
