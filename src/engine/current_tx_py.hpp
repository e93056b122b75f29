// The current transaction slot: the transaction a caller's proxies and processes report to.
#pragma once

#include "binding/ref.hpp"

#include <optional>

namespace zelvo::py {

// The slot is a context variable of this module, so it is per thread and per asyncio task, and
// asyncio.to_thread workers see their caller's. Failing that, the host's zelvo.guards._current_tx
// is consulted (only if that module is already imported).

// The transaction active for the caller, or nothing. A lookup that fails with an ordinary error
// (see binding/call.hpp) means nothing; any other failure (KeyboardInterrupt, SystemExit, another
// BaseException) is thrown as Error. The error pending on entry, if any, is left as it was.
// `in_slot`, if given, is told whether the transaction was found in our slot.
std::optional<Ref> current_transaction(bool* in_slot = nullptr);
// Puts `tx` in the slot (nothing changes when it is there already).
void set_current_tx_slot(PyObject* tx);
// Empties the slot when it holds `tx` (a transaction ending).
void clear_current_tx_slot_if(PyObject* tx);
// Creates the context variable; called by the module body.
void make_current_tx_slot();

}  // namespace zelvo::py
