// AuditLevel, AuditRecipe, AuditSystem and AuditLogEntry: the audit core as Python classes.
//
// The core decides what a failure leads to; this file acts on the decision. The one step that
// runs Python code is the warning: it goes through the interpreter's warning machinery while the
// system is held exclusively, so warning filters and handlers that call back into the same system
// get the borrow error, and a filter that turns the warning into an error ends log_fail with it
// before the "WARN:" entry is pushed.
#include "audit/audit_core.hpp"

#include "binding/bind.hpp"
#include "binding/call.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zelvo::py {

template <>
struct ClassOf<zelvo::AuditRecipe> {
    static constexpr ClassId id = ClassId::AuditRecipe;
};
template <>
struct ClassOf<zelvo::AuditSystem> {
    static constexpr ClassId id = ClassId::AuditSystem;
};
template <>
struct ClassOf<zelvo::AuditLogEntry> {
    static constexpr ClassId id = ClassId::AuditLogEntry;
};

namespace {

struct AuditLevelRecord {
    static constexpr ClassId class_id = ClassId::AuditLevel;
    zelvo::AuditLevel level;
};

// An argument taken as an AuditLevel: an instance of the class (or a subclass), nothing else.
using LevelArgument = Object<AuditLevelRecord>;

// Levels never change once made, so they are read without a borrow.
zelvo::AuditLevel level_of(const LevelArgument& level) { return level.unguarded().level; }

PyObject* value_error() { return PyExc_ValueError; }

// ---- AuditLevel ---------------------------------------------------------------------------------

template <std::size_t Index>
Ref make_level(PyTypeObject* type) {
    return create_of_type(AuditLevelRecord{kAuditLevels[Index].level}, type);
}

template <std::size_t... Index>
constexpr auto level_attributes(std::index_sequence<Index...>) {
    return std::array<ClassAttribute, sizeof...(Index) + 1>{
        {{kAuditLevels[Index].name.data(), &make_level<Index>}..., {nullptr, nullptr}}};
}

// Stop, Abort, Block and Count, made once when the type is built.
constinit const auto level_class_attributes = level_attributes(std::make_index_sequence<kAuditLevels.size()>());

std::string level_repr(const Shared<AuditLevelRecord>& self) { return audit_level_repr(self->level); }

long long level_int(const Shared<AuditLevelRecord>& self) { return static_cast<long long>(self->level); }

Ref not_implemented() { return Ref::borrow(Py_NotImplemented); }

Ref equality_result(bool equal, int op) { return Ref::borrow(equal == (op == Py_EQ) ? Py_True : Py_False); }

// Only == and != are defined, against a level or an int in the signed 64-bit range; everything
// else is left to Python's defaults.
Ref level_compare(const Object<AuditLevelRecord>& self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) return not_implemented();
    const std::optional<Shared<AuditLevelRecord>> mine = try_ordinary([&] { return self.borrow(); });
    if (!mine) return not_implemented();
    const auto value = static_cast<long long>((*mine)->level);
    if (is_instance<AuditLevelRecord>(other))
        return equality_result(value == static_cast<long long>(Shared<AuditLevelRecord>::held(other)->level), op);
    const long long number = into_python<PyLong_AsLongLong>(other);
    if (number == -1 && PyErr_Occurred()) {
        discard_ordinary_error();  // not an int, or one beyond 64 bits: not comparable
        return not_implemented();
    }
    return equality_result(value == number, op);
}

constinit const SlotEntry level_slots[] = {
    slot(Py_tp_repr, &unary_slot<&level_repr>),
    slot(Py_nb_int, &unary_slot<&level_int>),
    slot(Py_tp_richcompare, &richcompare_slot<&level_compare>),
    {},
};

// ---- AuditRecipe --------------------------------------------------------------------------------

Ref construct_recipe(PyTypeObject* type, std::optional<LevelArgument> level, std::uint32_t threshold_max,
                     std::uint32_t threshold_min, bool reset_on_success) {
    return create_of_type(zelvo::AuditRecipe{.level = level ? level_of(*level) : zelvo::AuditLevel::Block,
                                             .threshold_max = threshold_max,
                                             .threshold_min = threshold_min,
                                             .reset_on_success = reset_on_success},
                          type);
}

// A setter converts first, as an argument named after the attribute, and borrows afterwards, so
// that a failed assignment leaves the recipe as it was.
template <class T>
T converted_attribute(PyObject* value, const char* name) {
    if (!value) raise(exc::AttributeError, "can't delete attribute");
    return convert_argument<T>(value, Param{.name = name});
}

Ref recipe_level(const Shared<zelvo::AuditRecipe>& self) { return create(AuditLevelRecord{self->level}); }

void set_recipe_level(const Object<zelvo::AuditRecipe>& self, PyObject* value) {
    const zelvo::AuditLevel level = level_of(converted_attribute<LevelArgument>(value, "level"));
    self.borrow_mut()->level = level;
}

template <auto Member, FixedString Name>
void set_recipe_field(const Object<zelvo::AuditRecipe>& self, PyObject* value) {
    using Field = std::remove_cvref_t<decltype(std::declval<zelvo::AuditRecipe&>().*Member)>;
    const Field converted = converted_attribute<Field>(value, Name.text);
    (*self.borrow_mut()).*Member = converted;
}

template <FixedString Name, auto Member>
constexpr PyGetSetDef recipe_field() {
    return property<Name, &read_field<Member>, &set_recipe_field<Member, Name>>();
}

constinit PyGetSetDef recipe_getsets[] = {
    property<"level", &recipe_level, &set_recipe_level>(),
    recipe_field<"threshold_max", &zelvo::AuditRecipe::threshold_max>(),
    recipe_field<"threshold_min", &zelvo::AuditRecipe::threshold_min>(),
    recipe_field<"reset_on_success", &zelvo::AuditRecipe::reset_on_success>(),
    {},
};

// ---- AuditSystem --------------------------------------------------------------------------------

// Converted in order (recipe, capacity) by the signature before the ring is touched, so a refused
// argument creates no ring.
Ref construct_system(PyTypeObject* type, std::optional<Object<zelvo::AuditRecipe>> recipe, std::uint64_t capacity) {
    const zelvo::AuditRecipe copied = recipe ? *recipe->borrow() : zelvo::AuditRecipe{};
    AuditRingOrError ring = acquire_process_audit_ring(capacity);
    if (const auto* refused = std::get_if<AuditCapacityError>(&ring)) raise(&value_error, refused->message);
    return create_of_type(zelvo::AuditSystem(copied, std::get<SharedAuditRing>(std::move(ring))), type);
}

void act_on(const Exclusive<zelvo::AuditSystem>& self, const std::string& key, const AuditFailOutcome& outcome) {
    std::visit(
        [&](const auto& decided) {
            using Decided = std::decay_t<decltype(decided)>;
            if constexpr (std::is_same_v<Decided, AuditStop>) {
                raise(exc::AuditStopError, decided.message);
            } else if constexpr (std::is_same_v<Decided, AuditAbort>) {
                raise(exc::AuditAbortError, decided.message);
            } else if constexpr (std::is_same_v<Decided, AuditBlock>) {
                raise(exc::AuditBlockError, decided.message);
            } else if constexpr (std::is_same_v<Decided, AuditWarn>) {
                check_status(into_python<PyErr_WarnEx>(exc::AuditWarning(), decided.warning.c_str(), 0));
                self->record_warning(key, decided);
            }
        },
        outcome);
}

void log_fail(const Exclusive<zelvo::AuditSystem>& self, std::string key, std::optional<LevelArgument> level,
              std::optional<std::uint32_t> threshold_max) {
    const std::optional<zelvo::AuditLevel> override_level = level ? std::optional(level_of(*level)) : std::nullopt;
    act_on(self, key, self->log_fail(key, override_level, threshold_max));
}

void log_success(const Exclusive<zelvo::AuditSystem>& self, std::string key) { self->log_success(key); }

void log(const Exclusive<zelvo::AuditSystem>& self, std::string key, std::string message) { self->log(key, message); }

std::uint32_t get_count(const Shared<zelvo::AuditSystem>& self, std::string key) { return self->get_count(key); }

std::uint64_t get_count_all(const Shared<zelvo::AuditSystem>& self) { return self->get_count_all(); }

std::uint64_t ring_buffer_len(const Shared<zelvo::AuditSystem>& self) { return self->ring_buffer_len(); }

// The ring is copied under its lock; the objects are made after it is released.
Ref get_logs(const Shared<zelvo::AuditSystem>& self) {
    std::vector<zelvo::AuditLogEntry> entries = self->get_logs();
    Ref list = check(PyList_New(Py_ssize_t(entries.size())));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Ref entry = create(std::move(entries[i]));
        PyList_SetItem(list.get(), Py_ssize_t(i), entry.release());
    }
    return list;
}

constinit MethodEntry system_methods[] = {
    method<"log_fail", "(key, level=None, threshold_max=None)", &log_fail,
           "Log a failure event. Behavior depends on AuditLevel.\nCan override global level and threshold per-call.">(),
    method<"log_success", "(key)", &log_success, "Log a success event. Resets counter if configured.">(),
    method<"get_count", "(key)", &get_count, "Get current count for a key.">(),
    method<"get_count_all", "()", &get_count_all, "Get total count across all keys.">(),
    method<"log", "(key, message)", &log, "Log a general event to ring buffer.">(),
    method<"get_logs", "()", &get_logs, "Get all logs from ring buffer.">(),
    {},
};

constinit PyGetSetDef system_getsets[] = {
    getter<"ring_buffer_len", &ring_buffer_len, "Get number of logs in buffer.">(),
    {},
};

// ---- AuditLogEntry ------------------------------------------------------------------------------

std::string entry_str(const Shared<zelvo::AuditLogEntry>& self) { return audit_log_entry_str(*self); }

constinit PyGetSetDef entry_getsets[] = {
    field<"key", &zelvo::AuditLogEntry::key>(),
    field<"message", &zelvo::AuditLogEntry::message>(),
    field<"timestamp", &zelvo::AuditLogEntry::timestamp>(),
    {},
};

constinit const SlotEntry entry_slots[] = {
    slot(Py_tp_str, &unary_slot<&entry_str>),
    {},
};

}  // namespace

const ClassRecord audit_level_class = class_record<AuditLevelRecord>(
    {.name = "AuditLevel",
     .module = "zelvo_core",
     .doc = "Audit Level per MIGRATION_AUDIT.md\n- S (Stop): Immediate halt on first failure\n- A (Abort): Cancel current "
            "operation, "
            "allow retry\n- B (Block): Block after threshold exceeded\n- C (Count): Count only, never block",
     .slots = level_slots,
     .class_attributes = level_class_attributes.data()});

const ClassRecord audit_recipe_class =
    class_record<zelvo::AuditRecipe>({.name = "AuditRecipe",
                                      .module = "zelvo_core",
                                      .text_signature = "(level=None, threshold_max=3, threshold_min=0, reset_on_success=True)",
                                      .constructor = constructor<zelvo::AuditRecipe, &construct_recipe>(),
                                      .getsets = recipe_getsets});

const ClassRecord audit_system_class =
    class_record<zelvo::AuditSystem>({.name = "AuditSystem",
                                      .module = "zelvo_core",
                                      .text_signature = "(recipe=None, capacity=1000)",
                                      .subclassable = true,
                                      .constructor = constructor<zelvo::AuditSystem, &construct_system>(),
                                      .methods = system_methods,
                                      .getsets = system_getsets});

const ClassRecord audit_log_entry_class = class_record<zelvo::AuditLogEntry>(
    {.name = "AuditLogEntry", .module = "zelvo_core", .slots = entry_slots, .getsets = entry_getsets});

}  // namespace zelvo::py
