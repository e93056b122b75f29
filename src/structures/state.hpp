// State: the immutable, versioned record of the four zones and the versions of their keys.
#pragma once

#include "module/instance.hpp"
#include "signals/channel.hpp"
#include "structures/hamt.hpp"
#include "structures/meta_log.hpp"

#include <cstdint>
#include <string>

namespace zelvo::py {

using ObjectMap = PersistentMap<Ref>;

struct State {
    static constexpr ClassId class_id = ClassId::State;

    ObjectMap data{};
    ObjectMap heavy{};
    signals::Sender signal_sender;
    SharedMetaLog meta_log{};
    // The version that last wrote each top-level key of data and heavy, and "key.subkey" for the
    // keys of dict values written by update (one level deep).
    PersistentMap<std::uint64_t> key_versions{};
    // The signals of the update that made this version, and only those.
    PersistentMap<std::string> signal_values{};
    std::uint64_t meta_capacity = 0;
    std::uint64_t version = 0;
};

// The constructor's work, also used by the engine for its first state.
State state_new(PyObject* data, PyObject* heavy, std::uint64_t version, std::uint64_t meta_capacity);
// The next version: the receiver is never changed; the result's version is one higher.
State state_update(const State& state, PyObject* data, PyObject* heavy, PyObject* signal);

}  // namespace zelvo::py
