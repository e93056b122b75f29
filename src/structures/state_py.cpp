// State: construction, update by structure sharing, restrict_view, its views and the meta zone.
#include "structures/state_py.hpp"

#include "binding/bind.hpp"
#include "binding/objects.hpp"
#include "paths/path_writes_py.hpp"
#include "signals/signals_py.hpp"
#include "structures/frozen_dict_py.hpp"
#include "structures/meta_log_py.hpp"

#include <limits>
#include <utility>

namespace zelvo::py {

namespace {

signals::Sender new_signal_channel() { return signals::create_channel(signals::kSignalChannelCapacity); }

void require_dict(PyObject* value) {
    if (!PyDict_Check(value)) throw_cannot_convert(value, "PyDict");
}

std::string key_text(PyObject* key) {
    if (!PyUnicode_Check(key)) throw_cannot_convert(key, "PyString");
    return std::string(utf8_view(key));
}

// The key as a view hands it out: the caller's str itself, or a plain str of a subclass's text.
Ref key_object(PyObject* key, std::string_view text) {
    if (PyUnicode_CheckExact(key)) return Ref::borrow(key);
    return to_ref(text);
}

// No Python code runs in this walk (the keys are only read as text), so the dict cannot change
// under it.
void store_zone(ZoneMap& zone, PyObject* dict, std::uint64_t version) {
    require_dict(dict);
    for_each_item(dict, [&](PyObject* key, PyObject* value) {
        std::string text = key_text(key);
        Ref object = key_object(key, text);
        zone.set(std::move(text), ZoneValue{Ref::borrow(value), version, std::move(object)});
    });
}

// A copy of `base` with `update` merged in. Only dicts present on both sides are copied, so the
// old state's nested dicts are never changed; values from `update` are stored by reference.
Ref merge_dict_copy(PyObject* base, PyObject* update) {
    RecursionGuard guard(" while merging dicts");
    if (!PyDict_Check(base)) return dict_copy(update);
    Ref result = dict_copy(base);
    // Hashing and comparing the keys runs Python code, which may change `update`.
    for_each_item_checked(update, [&](PyObject* key, PyObject* value) {
        Ref found = dict_get(result.get(), key);
        if (found && PyDict_Check(found.get()) && PyDict_Check(value)) {
            Ref merged = merge_dict_copy(found.get(), value);
            dict_store(result.get(), key, merged.get());
        } else {
            dict_store(result.get(), key, value);
        }
    });
    return result;
}

// "key.subkey", built in one allocation.
std::string dotted(std::string_view key, PyObject* subkey) {
    if (!PyUnicode_Check(subkey)) throw_cannot_convert(subkey, "PyString");
    const std::string_view sub = utf8_view(subkey);
    std::string text;
    text.reserve(key.size() + 1 + sub.size());
    text.append(key).append(1, '.').append(sub);
    return text;
}

// A state made by update starts from its predecessor's view dict and the keys written since,
// with the keys this update writes added as they are written.
void chain_view_cache(const ZoneViewCache& previous, ZoneViewCache& next) {
    if (!previous.base || previous.written_count >= ZoneViewCache::kMaxWrittenKeys) return;
    next = previous;
}

void note_written(ZoneViewCache* cache, PyObject* key) {
    if (!cache || !cache->base) return;
    cache->written = std::make_shared<const WrittenKey>(WrittenKey{Ref::borrow(key), std::move(cache->written)});
    ++cache->written_count;
}

// The value to store for a dict `update` over the dict `old`: a merged copy, unless the merge's
// result is known.
Ref merged_value(PyObject* old, PyObject* update, std::span<const KnownMerge> known) {
    for (const KnownMerge& merge : known)
        if (merge.changes == update && merge.base == old) return Ref::borrow(merge.merged);
    return merge_dict_copy(old, update);
}

void update_zone(const ZoneMap& old_zone, ZoneMap& zone, LockedMap<std::uint64_t>& subkey_versions, PyObject* dict,
                 std::uint64_t version, ZoneViewCache* cache, std::span<const KnownMerge> known = {}) {
    require_dict(dict);
    // supervisor_target getters run Python code, which may change the caller's dict; a plain
    // scalar runs none (its key is only read as text).
    const auto quiet = [](PyObject*, PyObject* value) { return is_plain_scalar(value); };
    for_each_item_checked(dict, quiet, [&](PyObject* key, PyObject* value) {
        Ref unwrapped = unwrap_supervisor_target(value);
        std::string text = key_text(key);
        const bool is_dict = PyDict_Check(unwrapped.get());
        if (is_dict) {
            // Reads the subkeys as text only: no Python code runs until merge_dict_copy walks it.
            for_each_item(unwrapped.get(),
                          [&](PyObject* subkey, PyObject*) { subkey_versions.set(dotted(text, subkey), version); });
        }
        const ZoneValue* old = is_dict ? old_zone.find(text) : nullptr;
        Ref stored = old ? merged_value(old->get(), unwrapped.get(), known) : std::move(unwrapped);
        Ref object = key_object(key, text);
        note_written(cache, object.get());
        zone.set(std::move(text), ZoneValue{std::move(stored), version, std::move(object)});
    });
}

void send_signals_of(State& state, PyObject* dict, SignalSends sends) {
    require_dict(dict);
    // str() of a value runs Python code, which may change the caller's dict.
    for_each_item_checked(dict, [&](PyObject* key, PyObject* value) {
        std::string text = key_text(key);
        std::string value_text = str_or_unprintable(value);
        if (sends == SignalSends::send) state.lineage->signal_sender.send(text + ":" + value_text);  // nobody listening is fine
        state.signal_values.set(std::move(text), std::move(value_text));
    });
}

void update_signals(State& state, PyObject* signal, SignalSends sends) {
    if (PyList_Check(signal)) {
        // A copy, so that str() of a value cannot change the list under the loop.
        Ref items = check(PyList_GetSlice(signal, 0, PyList_Size(signal)));
        for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) send_signals_of(state, PyList_GetItem(items.get(), i), sends);
    } else if (PyDict_Check(signal)) {
        send_signals_of(state, signal, sends);
    }
}

}  // namespace

ViewCaches& view_caches_of(const State& state) {
    if (!state.view_caches) state.view_caches = LockedShared<ViewCaches>::make();
    return *state.view_caches;
}

std::optional<std::uint64_t> key_version(const State& state, std::string_view key) {
    std::optional<std::uint64_t> latest;
    const auto consider = [&](const std::uint64_t* version) {
        if (version && (!latest || *version > *latest)) latest = *version;
    };
    if (const ZoneValue* value = state.data.find(key)) consider(&value->version);
    if (const ZoneValue* value = state.heavy.find(key)) consider(&value->version);
    consider(state.subkey_versions.find(key));
    return latest;
}

State state_new(PyObject* data, PyObject* heavy, std::uint64_t version, std::uint64_t meta_capacity) {
    State state{.lineage = LockedShared<Lineage>::make(new_signal_channel(), std::make_shared<MetaLog>()),
                .meta_capacity = meta_capacity,
                .version = version};
    if (data) store_zone(state.data, data, version);
    if (heavy) store_zone(state.heavy, heavy, version);
    return state;
}

State state_update(const State& state, PyObject* data, PyObject* heavy, PyObject* signal, std::span<const KnownMerge> known,
                   SignalSends sends) {
    // Refusing to wrap also keeps versions growing along a lineage, which key_version() needs.
    if (state.version == std::numeric_limits<std::uint64_t>::max())
        raise(exc::OverflowError,
              "State version " + std::to_string(state.version) + " is the last one: no further update is possible");
    State next{.data = state.data,
               .heavy = state.heavy,
               .lineage = state.lineage,
               .subkey_versions = state.subkey_versions,
               .meta_capacity = state.meta_capacity,
               .version = state.version + 1};
    next.lineage->meta_log->append_version_update(next.meta_capacity, next.version);
    // A zone left as it was keeps its views; a written one starts from its predecessor's.
    const ViewCaches* previous = state.view_caches.get();
    if (previous) next.view_caches = LockedShared<ViewCaches>::make();
    ViewCaches* caches = next.view_caches.get();
    if (data) {
        if (previous) chain_view_cache(previous->data, caches->data);
        update_zone(state.data, next.data, next.subkey_versions, data, next.version, caches ? &caches->data : nullptr, known);
    } else if (previous) {
        caches->data = previous->data;
    }
    if (heavy) {
        if (previous) chain_view_cache(previous->heavy, caches->heavy);
        update_zone(state.heavy, next.heavy, next.subkey_versions, heavy, next.version, caches ? &caches->heavy : nullptr);
    } else if (previous) {
        caches->heavy = previous->heavy;
    }
    if (signal) update_signals(next, signal, sends);
    return next;
}

namespace {

PyObject* present(const std::optional<Ref>& argument) { return argument ? argument->get() : nullptr; }

Ref construct(PyTypeObject* type, std::optional<Ref> data, std::optional<Ref> heavy, std::optional<Ref> /*signal*/,
              std::uint64_t version, std::uint64_t meta_capacity) {
    return create_of_type(state_new(present(data), present(heavy), version, meta_capacity), type);
}

Ref update(const Shared<State>& self, std::optional<Ref> data, std::optional<Ref> heavy, std::optional<Ref> signal) {
    return create(state_update(*self, present(data), present(heavy), present(signal)));
}

Ref restrict_view(const Shared<State>& self) {
    view_caches_of(*self);  // made now, so that the two handles share them
    State view = *self;
    view.lineage = LockedShared<Lineage>::make(new_signal_channel(), self->lineage->meta_log);
    return create(std::move(view));
}

std::uint64_t version(const Shared<State>& self) { return self->version; }

Ref full_zone_dict(const ZoneMap& zone) {
    Ref dict = check(PyDict_New());
    zone.for_each([&](const std::string&, const ZoneValue& value) { dict_store(dict.get(), value.key.get(), value.get()); });
    return dict;
}

// A view: a new FrozenDict over a new dict, so what a caller does to the dict it gets never
// reaches another view. The first view of a lineage (or one after many writes) builds the dict
// that later views copy.
Ref zone_view(const ZoneMap& zone, ZoneViewCache& cache) {
    if (!cache.base || cache.written_count >= ZoneViewCache::kMaxWrittenKeys) {
        cache = ZoneViewCache{.base = std::make_shared<const Ref>(full_zone_dict(zone))};
    }
    Ref dict = dict_copy(cache.base->get());
    for (const WrittenKey* written = cache.written.get(); written; written = written->next.get()) {
        const ZoneValue* value = zone.find(utf8_view(written->key.get()));
        if (!value) throw Fault("a key written by update is missing from its zone");
        dict_store(dict.get(), written->key.get(), value->get());
    }
    return create(FrozenDict{std::move(dict)});
}

Ref data_view(const Shared<State>& self) { return zone_view(self->data, view_caches_of(*self).data); }
Ref heavy_view(const Shared<State>& self) { return zone_view(self->heavy, view_caches_of(*self).heavy); }

Ref signals_view(const Shared<State>& self) {
    Ref dict = check(PyDict_New());
    self->signal_values.for_each([&](const std::string& key, const std::string& value) {
        dict_store(dict.get(), to_ref(key).get(), to_ref(value).get());
    });
    return create(FrozenDict{std::move(dict)});
}

// A hub over a clone of the lineage's sender, which keeps the channel open while the hub lives.
Ref signal_hub(const Shared<State>& self) { return new_signal_hub_object(self->lineage->signal_sender); }

Ref meta(const Shared<State>& self) { return meta_log_entries_list(self->lineage->meta_log->snapshot()); }

void log_meta(const Shared<State>& self, std::string key, std::string message) {
    self->lineage->meta_log->append(self->meta_capacity, key, message);
}

void refuse_attribute_write(const Shared<State>&, PyObject*, PyObject* value) {
    if (!value) raise(exc::AttributeError, "can't delete attribute");
    raise(exc::ContextError, "State is Immutable. Use .update() to create a new version.");
}

constinit MethodEntry methods[] = {
    method<"update", "(data=None, heavy=None, signal=None)", &update>(),
    method<"restrict_view", "()", &restrict_view>(),
    method<"get_meta_logs", "()", &meta, "Retrieve persistent meta logs (shared across state versions).">(),
    method<"log_meta", "(key, message)", &log_meta, "Log a system event to the Meta Zone Ring Buffer.">(),
    method<"domain_proxy", "(read_only=None)", &state_domain_proxy,
           "v3.1: Returns domain wrapped in SupervisorProxy (preserves PyObject idiomatics)">(),
    {},
};

constinit PyGetSetDef getsets[] = {
    getter<"version", &version>(),      getter<"data", &data_view>(),      getter<"heavy", &heavy_view>(),
    getter<"signals", &signals_view>(), getter<"signal", &signal_hub>(),   getter<"meta", &meta>(),
    getter<"domain", &state_domain>(),  getter<"global", &state_global>(), {},
};

constinit const SlotEntry slots[] = {
    slot(Py_tp_setattro, &assign_slot<&refuse_attribute_write>),
    {},
};

}  // namespace

const ClassRecord state_class =
    class_record<State>({.name = "State",
                         .module = "builtins",
                         .text_signature = "(data=None, heavy=None, signal=None, version=1, meta_capacity=1000)",
                         .doc = "Zelvo v3 Immutable State",
                         .subclassable = true,
                         .constructor = constructor<State, &construct>(),
                         .slots = slots,
                         .methods = methods,
                         .getsets = getsets});

}  // namespace zelvo::py
