// FrozenDict: lookups, attribute access to keys, value comparison, and the refusal of writes.
#include "structures/frozen_dict_py.hpp"

#include "binding/bind.hpp"
#include "binding/call.hpp"
#include "binding/objects.hpp"

namespace zelvo::py {

namespace {

// Moves the argument's reference into the record, so the FrozenDict wraps the caller's dict
// itself, and later writes to that dict show through it.
Ref construct(PyTypeObject* type, Dict data) { return create_of_type(FrozenDict{std::move(data.ref)}, type); }

PyObject* dict_of(const Shared<FrozenDict>& self) { return self->data.get(); }

// An empty Ref from dict_get means the key is absent; the fallback is then returned as given, None
// when the caller omits it.
Ref get(const Shared<FrozenDict>& self, Ref key, Ref fallback) {
    Ref found = dict_get(dict_of(self), key.get());
    return found ? found : fallback;
}

// Returns the held dict itself, not a copy, so writes to the result reach this FrozenDict and
// everything sharing that dict.
Ref to_dict(const Shared<FrozenDict>& self) { return self->data; }
Ref keys(const Shared<FrozenDict>& self) { return check(PyDict_Keys(dict_of(self))); }
Ref values(const Shared<FrozenDict>& self) { return check(PyDict_Values(dict_of(self))); }
Ref items(const Shared<FrozenDict>& self) { return check(PyDict_Items(dict_of(self))); }

// Passes the caller's memo through to copy.deepcopy, so shared and cyclic objects inside stay
// consistent with the rest of the copy. A result that is not a dict is refused before wrapping.
Ref deep_copy(const Shared<FrozenDict>& self, Ref memo) {
    Ref deepcopy = import_attribute("copy", "deepcopy");
    Ref copied = call(deepcopy.get(), dict_of(self), memo);
    if (!PyDict_Check(copied.get())) throw_cannot_convert(copied.get(), "PyDict");
    return create(FrozenDict{std::move(copied)});
}

Ref get_item(const Shared<FrozenDict>& self, PyObject* key) {
    Ref found = dict_get(dict_of(self), key);
    if (!found) raise(exc::KeyError, "Key not found");
    return found;
}

// A null value is the deletion form of mapping assignment (del fd[k]), which raises
// NotImplementedError. Any assignment raises ContextError instead, so this never returns normally.
void refuse_item_write(const Shared<FrozenDict>&, PyObject*, PyObject* value) {
    if (!value) raise(exc::NotImplementedError, "can't delete item");
    raise(exc::ContextError, "Context is Immutable. Use .update()");
}

std::size_t length(const Shared<FrozenDict>& self) { return std::size_t(PyDict_Size(dict_of(self))); }

bool contains(const Shared<FrozenDict>& self, PyObject* key) { return dict_contains(dict_of(self), key); }

std::string str(const Shared<FrozenDict>& self) { return "FrozenDict(" + str_or_unprintable(dict_of(self)) + ")"; }

// Class attributes first; then the dict's keys, so `fd.a` reads fd["a"].
Ref get_attribute(const Shared<FrozenDict>& self, PyObject* name) {
    // Class attributes win, so fd.keys gives the method even when "keys" is also a key. A name
    // found neither way raises AttributeError.
    if (Ref found = generic_attribute(self.object(), name)) return found;
    PyObject* value = nullptr;
    if (status_unless_ordinary_error(into_python<PyDict_GetItemRef>(dict_of(self), name, &value)) && value)
        return Ref::steal(value);
    raise(exc::AttributeError, "Attribute not found");
}

// Values compare with ==, not identity first, so a NaN is unequal to itself.
bool dicts_equal(PyObject* mine, PyObject* other) {
    // Unequal sizes settle it at once. Otherwise every key of mine must be found in other with an
    // == value, e.g. {a:1, b:2} against {a:1, c:2}: equal sizes, b is missing from other, so
    // false.
    if (PyDict_Size(mine) != PyDict_Size(other)) return false;
    bool equal = true;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (equal && PyDict_Next(mine, &position, &key, &value)) {
        Ref held_key = Ref::borrow(key);
        Ref held_value = Ref::borrow(value);
        PyObject* theirs = nullptr;
        // A key that the other dict cannot look up (its comparison raised) counts as absent.
        if (!status_unless_ordinary_error(into_python<PyDict_GetItemRef>(other, held_key.get(), &theirs)) || !theirs)
            return false;
        Ref held_theirs = Ref::steal(theirs);
        Ref result = check(into_python<PyObject_RichCompare>(held_value.get(), held_theirs.get(), Py_EQ));
        // A false result clears `equal`, and the loop condition then stops the walk. An error
        // raised while taking the truth of the result propagates.
        equal = comparison_truth(result.get(), AllTruthError::propagates);
    }
    return equal;
}

bool equals(const Shared<FrozenDict>& self, PyObject* other) {
    if (is_instance<FrozenDict>(other)) {
        Shared<FrozenDict> theirs = Shared<FrozenDict>::held(other);
        // Two FrozenDicts over the very same dict are equal without comparing values, so here a
        // NaN value does equal itself.
        if (theirs->data.is(dict_of(self))) return true;
        return dicts_equal(dict_of(self), theirs->data.get());
    }
    // Any other type is simply unequal, never NotImplemented.
    if (PyDict_Check(other)) return dicts_equal(dict_of(self), other);
    return false;
}

Ref compare(const Shared<FrozenDict>& self, PyObject* other, int op) {
    if (op == Py_EQ) return to_ref(equals(self, other));
    if (op == Py_NE) {
        // != runs the full == comparison through the object's type and negates it, so a subclass
        // that overrides == also decides !=.
        Ref result = check(into_python<PyObject_RichCompare>(self.object(), other, Py_EQ));
        return to_ref(!is_true(result.get()));
    }
    // Ordering operators get NotImplemented, so Python raises TypeError for them.
    return Ref::borrow(Py_NotImplemented);
}

constinit MethodEntry methods[] = {
    method<"get", "(key, default=None)", &get>(),
    method<"to_dict", "()", &to_dict>(),
    method<"keys", "()", &keys>(),
    method<"__deepcopy__", "(memo)", &deep_copy>(),
    method<"values", "()", &values>(),
    method<"items", "()", &items>(),
    {},
};

// The hash slot makes instances unhashable: hash(fd) raises TypeError.
constinit const SlotEntry slots[] = {
    slot(Py_mp_subscript, &binary_slot<&get_item>),
    slot(Py_mp_ass_subscript, &assign_slot<&refuse_item_write>),
    slot(Py_mp_length, &length_slot<&length>),
    slot(Py_sq_contains, &predicate_slot<&contains>),
    slot(Py_tp_str, &unary_slot<&str>),
    slot(Py_tp_getattro, &binary_slot<&get_attribute>),
    slot(Py_tp_richcompare, &richcompare_slot<&compare>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    {},
};

}  // namespace

// The constructor takes a single dict, and Python classes may derive from FrozenDict.
const ClassRecord frozen_dict_class = class_record<FrozenDict>({.name = "FrozenDict",
                                                                .module = "builtins",
                                                                .text_signature = "(data)",
                                                                .subclassable = true,
                                                                .constructor = constructor<FrozenDict, &construct>(),
                                                                .slots = slots,
                                                                .methods = methods});

}  // namespace zelvo::py
