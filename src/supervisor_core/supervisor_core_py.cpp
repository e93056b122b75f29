// SupervisorCore: the versioned store over Python objects, as a Python class.
#include "binding/bind.hpp"
#include "supervisor_core/versioned_store.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::py {

namespace {

using Store = supervisor::VersionedStore<Ref>;

// The store's locks cannot move into an instance; the handle can. Every method takes a shared
// borrow: the store guards itself, and no Python code runs while it holds a lock.
struct SupervisorCoreRecord {
    static constexpr ClassId class_id = ClassId::SupervisorCore;
    std::unique_ptr<Store> store;
};

// A poisoned lock is reported, not fatal.
template <class Work>
auto reporting_poison(Work&& work) -> decltype(work()) {
    try {
        return std::forward<Work>(work)();
    } catch (const supervisor::StoreError& error) {
        raise(exc::RuntimeError, error.what());
    }
}

Ref construct(PyTypeObject* type) { return create_of_type(SupervisorCoreRecord{std::make_unique<Store>()}, type); }

// The stored object itself, so a change made through one reader is seen by all.
Ref read(const Shared<SupervisorCoreRecord>& self, std::string key) {
    std::optional<Ref> value = reporting_poison([&] { return self->store->read(key); });
    return value ? *std::move(value) : Ref::none();
}

void write(const Shared<SupervisorCoreRecord>& self, std::string key, Ref val) {
    reporting_poison([&] { self->store->write(key, std::move(val)); });
}

Ref get_version(const Shared<SupervisorCoreRecord>& self, std::string key) {
    std::optional<std::uint64_t> version = reporting_poison([&] { return self->store->version(key); });
    return version ? to_ref(*version) : Ref::none();
}

bool contains(const Shared<SupervisorCoreRecord>& self, std::string key) {
    return reporting_poison([&] { return self->store->contains(key); });
}

Ref keys(const Shared<SupervisorCoreRecord>& self) {
    const std::vector<std::string> keys = reporting_poison([&] { return self->store->keys(); });
    Ref list = check(PyList_New(Py_ssize_t(keys.size())));
    for (std::size_t i = 0; i < keys.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), to_python(keys[i]));
    return list;
}

bool remove(const Shared<SupervisorCoreRecord>& self, std::string key) {
    return reporting_poison([&] { return self->store->remove(key); });
}

constinit MethodEntry methods[] = {
    method<"read", "(key)", &read, "Read a value by key - returns reference (zero-copy)">(),
    method<"write", "(key, val)", &write, "Write a value by key (creates if not exists)">(),
    method<"get_version", "(key)", &get_version, "Get version for a key">(),
    method<"contains", "(key)", &contains, "Check if key exists">(),
    method<"keys", "()", &keys, "Get all keys">(),
    method<"remove", "(key)", &remove, "Remove a key">(),
    {},
};

}  // namespace

const ClassRecord supervisor_core_class =
    class_record<SupervisorCoreRecord>({.name = "SupervisorCore",
                                        .module = "zelvo_core",
                                        .text_signature = "()",
                                        .doc = "SupervisorCore - The central state manager using references",
                                        .constructor = constructor<SupervisorCoreRecord, &construct>(),
                                        .methods = methods});

}  // namespace zelvo::py
