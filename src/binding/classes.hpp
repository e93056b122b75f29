// The class table: every Python class of the module (contents.hpp), its record and its type object.
#pragma once

#include "contents.hpp"
#include "ref.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace zelvo::py {

#define ZELVO_CLASS_ID(id, record) id,
enum class ClassId : std::uint8_t { ZELVO_ALL_CLASSES(ZELVO_CLASS_ID) };
#undef ZELVO_CLASS_ID
#define ZELVO_COUNT_CLASS(id, record) +1
inline constexpr std::size_t kClassCount = 0 ZELVO_ALL_CLASSES(ZELVO_COUNT_CLASS);
#undef ZELVO_COUNT_CLASS

// A method table entry laid out as the interpreter's PyMethodDef, but with the function held in
// its own type: the interpreter's entry has one generic function type, to which the address
// would have to be cast, and a cast cannot be part of a constant initialiser. So the tables are
// made of these, filled when the program is loaded, and read as PyMethodDef (method_defs()).
struct MethodEntry {
    using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    using NoArgs = PyCFunction;

    constexpr MethodEntry() = default;
    constexpr MethodEntry(const char* name, Fast fast, int flags, const char* doc)
        : name(name), function{.fast = fast}, flags(flags), doc(doc) {}
    constexpr MethodEntry(const char* name, NoArgs plain, int flags, const char* doc)
        : name(name), function{.plain = plain}, flags(flags), doc(doc) {}

    const char* name = nullptr;
    union {
        Fast fast;
        NoArgs plain;
    } function{.plain = nullptr};
    int flags = 0;
    const char* doc = nullptr;
};
static_assert(sizeof(MethodEntry) == sizeof(PyMethodDef) && offsetof(MethodEntry, name) == offsetof(PyMethodDef, ml_name) &&
              offsetof(MethodEntry, function) == offsetof(PyMethodDef, ml_meth) &&
              offsetof(MethodEntry, flags) == offsetof(PyMethodDef, ml_flags) &&
              offsetof(MethodEntry, doc) == offsetof(PyMethodDef, ml_doc));

// A table of entries as the interpreter reads it.
inline PyMethodDef* method_defs(MethodEntry* entries) noexcept { return reinterpret_cast<PyMethodDef*>(entries); }

// A slot table entry laid out as the interpreter's PyType_Slot, for the same reason as
// MethodEntry: each slot function is held in its own type, so the tables need no cast.
struct SlotEntry {
    using Unary = PyObject* (*)(PyObject*);
    using Binary = PyObject* (*)(PyObject*, PyObject*);
    using Compare = PyObject* (*)(PyObject*, PyObject*, int);
    using Assign = int (*)(PyObject*, PyObject*, PyObject*);
    using Predicate = int (*)(PyObject*, PyObject*);
    using Length = Py_ssize_t (*)(PyObject*);

    constexpr SlotEntry() = default;
    constexpr SlotEntry(int id, Unary f) : id(id), function{.unary = f} {}
    constexpr SlotEntry(int id, Binary f) : id(id), function{.binary = f} {}
    constexpr SlotEntry(int id, Compare f) : id(id), function{.compare = f} {}
    constexpr SlotEntry(int id, Assign f) : id(id), function{.assign = f} {}
    constexpr SlotEntry(int id, Predicate f) : id(id), function{.predicate = f} {}
    constexpr SlotEntry(int id, Length f) : id(id), function{.length = f} {}

    int id = 0;
    union {
        Unary unary;
        Binary binary;
        Compare compare;
        Assign assign;
        Predicate predicate;
        Length length;  // also a hash function: Py_hash_t is Py_ssize_t
    } function{.unary = nullptr};
};
static_assert(sizeof(SlotEntry) == sizeof(PyType_Slot) && offsetof(SlotEntry, id) == offsetof(PyType_Slot, slot) &&
              offsetof(SlotEntry, function) == offsetof(PyType_Slot, pfunc));

inline const PyType_Slot* type_slots(const SlotEntry* entries) noexcept { return reinterpret_cast<const PyType_Slot*>(entries); }

// A class attribute computed when the type is built (the members of the two enumerations).
struct ClassAttribute {
    const char* name;
    Ref (*make)(PyTypeObject* type);
};

// A class, as its own file declares it: the properties the module shows, its layout, its
// constructor and its tables. Arrays end with the usual zero entries; all of them live as long as
// the process. Made with class_record<T> (instance.hpp), which fills in the layout from the value
// record T.
struct ClassRecord {
    const char* name = nullptr;
    const char* module = nullptr;          // "zelvo_core" or "builtins"
    const char* text_signature = nullptr;  // null: no constructor
    const char* doc = "";                  // "" when the class has none
    bool subclassable = false;
    newfunc constructor = nullptr;  // called when text_signature is given
    const SlotEntry* slots = nullptr;
    MethodEntry* methods = nullptr;
    PyGetSetDef* getsets = nullptr;  // a class with a __dict__ lists the __dict__ getter here
    const ClassAttribute* class_attributes = nullptr;
    // From the value record:
    bool has_dict = false;
    std::size_t basic_size = 0;
    destructor dealloc = nullptr;
    traverseproc traverse = nullptr;  // both set: instances take part in cyclic garbage collection
    inquiry clear = nullptr;
};

// The records and module functions that the classes' own files define.
#define ZELVO_DECLARE_RECORD(id, record) extern const ClassRecord record;
ZELVO_ALL_CLASSES(ZELVO_DECLARE_RECORD)
#undef ZELVO_DECLARE_RECORD
#define ZELVO_DECLARE_FUNCTION(definition) extern MethodEntry definition;
ZELVO_CORE_CONTENTS(ZELVO_NO_CONTENT, ZELVO_NO_CONTENT, ZELVO_DECLARE_FUNCTION, ZELVO_NO_CONTENT)
#undef ZELVO_DECLARE_FUNCTION

const ClassRecord& class_info(ClassId id);

// The stored class docstring: "Name(sig)\n--\n\ndoc", the doc alone, or "" (no doc slot).
const char* class_doc(ClassId id);

// The fallible path, used when a module binds the class: throws Error, already worded as
// "An error occurred while initializing class {}" (or "... `{}.{}`") with the cause attached.
PyTypeObject* type_object_for_binding(ClassId id);

// The infallible path, used by instance creation and type checks: on a build failure the Python
// error is printed and Fault("failed to create type object for {}") is thrown.
PyTypeObject* type_object(ClassId id);

// The class's type object if it is built already, else null; inline, for the exact-type test of
// every call's `self`.
namespace detail {
extern std::array<PyTypeObject*, kClassCount> type_cells;
}
inline PyTypeObject* built_type(ClassId id) noexcept { return detail::type_cells[std::size_t(id)]; }

}  // namespace zelvo::py
