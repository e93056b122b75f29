// Instances: the layout of an object holding a value record, its borrow flag, creation and borrows.
#pragma once

#include "classes.hpp"
#include "error.hpp"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace zelvo::py {

// A value record names its class, either in itself (`static constexpr ClassId class_id = ...;`)
// or, for a record of a pure core that knows nothing of Python, by specialising ClassOf.
// Records whose instances carry a __dict__ also say `static constexpr bool has_instance_dict = true;`.
template <class T>
struct ClassOf {};
template <class T>
requires requires { T::class_id; }
struct ClassOf<T> {
    static constexpr ClassId id = T::class_id;
};

template <class T>
concept Bound = requires {
    ClassOf<T>::id;
};

template <class T>
constexpr bool has_instance_dict() {
    if constexpr (requires { T::has_instance_dict; }) return T::has_instance_dict;
    return false;
}

// A borrow is taken and given back only while the interpreter lock is held (the limited API has
// no build without it, and no code of ours takes or drops one with the lock released), so the
// flag needs no read-modify-write: that lock orders every change. It stays atomic so that a
// reader elsewhere never sees a torn value.
using BorrowFlag = std::atomic<std::uintptr_t>;
inline constexpr std::uintptr_t kExclusivelyBorrowed = std::numeric_limits<std::uintptr_t>::max();

// Every instance starts with the object header and the borrow flag (and, for a class whose
// instances carry a __dict__, the dict pointer). The value is placed by creation (the memory comes
// zeroed from the type's allocator) and destroyed by dealloc.
struct InstanceHeader {
    PyObject object;
    BorrowFlag borrow;
};
struct DictInstanceHeader {
    PyObject object;
    BorrowFlag borrow;
    PyObject* dict;
};

template <class T>
struct Instance {
    std::conditional_t<has_instance_dict<T>(), DictInstanceHeader, InstanceHeader> head;
    T value;
};

template <class T>
Instance<T>* instance_of(PyObject* object) noexcept {
    return reinterpret_cast<Instance<T>*>(object);
}

// A record whose references can form cycles (through objects that refer back to its instance)
// takes part in cyclic garbage collection by declaring both of these: the first calls `visit` on
// every reference it owns (Py_VISIT), the second takes them out and releases them (it may leave
// None where the record's methods expect an object).
//     int visit_references(visitproc visit, void* arg) const noexcept;
//     void clear_references() noexcept;
// Every other record is not tracked by the collector.
template <class T>
concept Collectable = requires(const T& value, T& changed, visitproc visit, void* arg) {
    { value.visit_references(visit, arg) } -> std::same_as<int>;
    changed.clear_references();
};

template <class T>
int traverse_instance(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));  // an instance of a heap type owns a reference to its type
    return instance_of<T>(self)->value.visit_references(visit, arg);
}

template <class T>
int clear_instance(PyObject* self) noexcept {
    instance_of<T>(self)->value.clear_references();
    return 0;
}

// `own_type`: the class's own type, whose instances are freed by PyObject_Free, or by
// PyObject_GC_Del for a collectable record. Python subclasses are GC types with their own free
// function, so theirs is looked up.
inline void free_object(PyObject* self, PyTypeObject* own_type, bool collectable) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (type != own_type) {
        reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    } else if (collectable) {
        PyObject_GC_Del(self);
    } else {
        PyObject_Free(self);
    }
    Py_DECREF(type);
}

template <class T>
void destroy_instance(PyObject* self) noexcept {
    // Untracked first: destroying the value may run Python code, and with it the collector.
    if constexpr (Collectable<T>) PyObject_GC_UnTrack(self);
    Instance<T>* instance = instance_of<T>(self);
    // Released through a Ref, since releasing the last reference may run Python code.
    if constexpr (has_instance_dict<T>()) Ref::steal(std::exchange(instance->head.dict, nullptr));
    instance->value.~T();
    free_object(self, built_type(ClassOf<T>::id), Collectable<T>);
}

// Freeing a record that owns the last reference to another object of a kind that owns such
// references in turn (a proxy over a proxy, a child proxy's parent) frees that one from within,
// once per link, so a long chain would overflow the stack. A record that can say so declares
// `bool releases_a_chain() const noexcept`; past a depth of such frees the rest of the chain is
// put aside and freed by the outermost one, one after another, as the interpreter does for its
// own containers.
void destroy_in_chain(PyObject* self, void (*destroy)(PyObject*) noexcept) noexcept;

template <class T>
void dealloc(PyObject* self) noexcept {
    if constexpr (requires(const T& value) {
                      { value.releases_a_chain() } -> std::same_as<bool>;
                  }) {
        if (instance_of<T>(self)->value.releases_a_chain()) return destroy_in_chain(self, &destroy_instance<T>);
    }
    destroy_instance<T>(self);
}

template <class T>
PyTypeObject* type_of() {
    return type_object(ClassOf<T>::id);
}

[[noreturn]] void throw_wrong_type(PyObject* object, const char* class_name);
[[noreturn]] void throw_already_mutably_borrowed();
[[noreturn]] void throw_already_borrowed();

template <class T>
bool is_instance(PyObject* object) {
    if (Py_TYPE(object) == built_type(ClassOf<T>::id)) return true;  // the common case, without a call
    return PyObject_TypeCheck(object, type_of<T>()) != 0;
}

// The same test where nothing may throw (a destructor): a class whose type is not built yet has no
// instances, so its type is never built for the test.
inline bool is_instance_of_built(PyObject* object, ClassId id) noexcept {
    PyTypeObject* type = built_type(id);
    return type && PyObject_TypeCheck(object, type);
}

// `object` is never null; saying so lets the compiler drop the null path that a caller's null
// check (Py_XINCREF in a Ref copy) would otherwise carry into the borrow flag's atomic access.
template <class T>
[[gnu::nonnull]] void check_type(PyObject* object) {
    if (!is_instance<T>(object)) throw_wrong_type(object, class_info(ClassOf<T>::id).name);
}

// Makes an instance of `type` (the class or a Python subclass) holding `value`. A collectable one
// is tracked from its allocation on; its value is in place before anything can run the collector.
template <class T>
Ref create_of_type(T&& value, PyTypeObject* type) {
    static_assert(!std::is_reference_v<T>);
    // The class itself allocates generically; only a Python subclass may bring its own.
    auto alloc = type == built_type(ClassOf<T>::id) ? nullptr : reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
    if (!object) throw_fetched();  // `value` is dropped by the caller's temporary
    Instance<T>* instance = instance_of<T>(object);
    instance->head.borrow.store(0, std::memory_order_relaxed);
    if constexpr (has_instance_dict<T>()) instance->head.dict = nullptr;
    new (&instance->value) T(std::move(value));
    return Ref::steal(object);
}

template <class T>
Ref create(T&& value) {
    return create_of_type<T>(std::move(value), type_of<T>());
}

// A shared borrow: the value may be read; it is released with the object reference.
template <class T>
class Shared {
public:
    // Type-checks and borrows `object`.
    static Shared of(PyObject* object) {
        check_type<T>(object);
        return held(object);
    }
    // Borrows an object already known to be of the class.
    static Shared held(PyObject* object) {
        BorrowFlag& flag = instance_of<T>(object)->head.borrow;
        const std::uintptr_t seen = flag.load(std::memory_order_relaxed);
        if (seen == kExclusivelyBorrowed) throw_already_mutably_borrowed();
        flag.store(seen + 1, std::memory_order_relaxed);
        return Shared(Ref::borrow(object));
    }

    Shared(Shared&& other) noexcept = default;
    Shared& operator=(Shared&&) = delete;
    ~Shared() {
        if (!object_) return;
        BorrowFlag& flag = instance_of<T>(object_.get())->head.borrow;
        flag.store(flag.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }

    const T& operator*() const noexcept { return instance_of<T>(object_.get())->value; }
    const T* operator->() const noexcept { return &**this; }
    PyObject* object() const noexcept { return object_.get(); }

private:
    explicit Shared(Ref object) noexcept : object_(std::move(object)) {}
    Ref object_;
};

// An exclusive borrow: the value may be changed; no other borrow exists meanwhile.
template <class T>
class Exclusive {
public:
    static Exclusive of(PyObject* object) {
        check_type<T>(object);
        return held(object);
    }
    static Exclusive held(PyObject* object) {
        BorrowFlag& flag = instance_of<T>(object)->head.borrow;
        if (flag.load(std::memory_order_relaxed) != 0) throw_already_borrowed();
        flag.store(kExclusivelyBorrowed, std::memory_order_relaxed);
        return Exclusive(Ref::borrow(object));
    }

    Exclusive(Exclusive&& other) noexcept = default;
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive() {
        if (object_) instance_of<T>(object_.get())->head.borrow.store(0, std::memory_order_relaxed);
    }

    T& operator*() const noexcept { return instance_of<T>(object_.get())->value; }
    T* operator->() const noexcept { return &**this; }
    PyObject* object() const noexcept { return object_.get(); }

private:
    explicit Exclusive(Ref object) noexcept : object_(std::move(object)) {}
    Ref object_;
};

// A type-checked reference to an instance, without a borrow.
template <class T>
class Object {
public:
    static Object of(PyObject* object) {
        check_type<T>(object);
        return Object(Ref::borrow(object));
    }
    PyObject* get() const noexcept { return ref_.get(); }
    const Ref& ref() const noexcept { return ref_; }
    Shared<T> borrow() const { return Shared<T>::held(ref_.get()); }
    Exclusive<T> borrow_mut() const { return Exclusive<T>::held(ref_.get()); }
    // Reads the value without a borrow; only for fields that never change after construction.
    const T& unguarded() const noexcept { return instance_of<T>(ref_.get())->value; }

private:
    explicit Object(Ref ref) noexcept : ref_(std::move(ref)) {}
    Ref ref_;
};

// The record of a class whose value record is T: what its file gives, with T's layout.
template <class T>
constexpr ClassRecord class_record(ClassRecord record) {
    record.has_dict = has_instance_dict<T>();
    record.basic_size = sizeof(Instance<T>);
    record.dealloc = &dealloc<T>;
    if constexpr (Collectable<T>) {
        record.traverse = &traverse_instance<T>;
        record.clear = &clear_instance<T>;
    }
    return record;
}

}  // namespace zelvo::py
