// Instances: the layout of an object holding a value record, its borrow flag, creation and borrows.
#pragma once

#include "classes.hpp"
#include "error.hpp"

#include <atomic>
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

using BorrowFlag = std::atomic<std::uintptr_t>;
inline constexpr std::uintptr_t exclusively_borrowed = std::numeric_limits<std::uintptr_t>::max();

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

inline void free_object(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    // Python subclasses are GC types with their own free function, so never hard-code one.
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

template <class T>
void dealloc(PyObject* self) noexcept {
    Instance<T>* instance = instance_of<T>(self);
    if constexpr (has_instance_dict<T>()) Py_CLEAR(instance->head.dict);
    instance->value.~T();
    free_object(self);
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
    return PyObject_TypeCheck(object, type_of<T>()) != 0;
}

template <class T>
void check_type(PyObject* object) {
    if (!is_instance<T>(object)) throw_wrong_type(object, class_info(ClassOf<T>::id).name);
}

// Makes an instance of `type` (the class or a Python subclass) holding `value`.
template <class T>
Ref create_of_type(T&& value, PyTypeObject* type) {
    static_assert(!std::is_reference_v<T>);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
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
        std::uintptr_t seen = flag.load(std::memory_order_relaxed);
        do {
            if (seen == exclusively_borrowed) throw_already_mutably_borrowed();
        } while (!flag.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire));
        return Shared(Ref::borrow(object));
    }

    Shared(Shared&& other) noexcept = default;
    Shared& operator=(Shared&&) = delete;
    ~Shared() {
        if (object_) instance_of<T>(object_.get())->head.borrow.fetch_sub(1, std::memory_order_release);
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
        std::uintptr_t expected = 0;
        if (!instance_of<T>(object)->head.borrow.compare_exchange_strong(expected, exclusively_borrowed,
                                                                         std::memory_order_acquire))
            throw_already_borrowed();
        return Exclusive(Ref::borrow(object));
    }

    Exclusive(Exclusive&& other) noexcept = default;
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive() {
        if (object_) instance_of<T>(object_.get())->head.borrow.store(0, std::memory_order_release);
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

// What a class's own file gives its type besides the layout: each table ends with the usual
// zero entry and lives as long as the process.
struct ClassParts {
    newfunc constructor = nullptr;  // null: the class has no Python constructor
    const SlotEntry* slots = nullptr;
    MethodEntry* methods = nullptr;
    PyGetSetDef* getsets = nullptr;
    const ClassAttribute* class_attributes = nullptr;
};

// The members record of a class whose value record is T.
template <class T>
constexpr ClassMembers class_members(ClassParts parts) {
    return ClassMembers{
        .basic_size = sizeof(Instance<T>),
        .dealloc = &dealloc<T>,
        .constructor = parts.constructor,
        .slots = parts.slots,
        .methods = parts.methods,
        .getsets = parts.getsets,
        .class_attributes = parts.class_attributes,
    };
}

}  // namespace zelvo::py
