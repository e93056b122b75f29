// The Python face of the signal channel: how State hands out SignalHub objects.
#pragma once

#include "binding/ref.hpp"
#include "signals/channel.hpp"

namespace zelvo::py {

// A new SignalHub object publishing through `sender`.
Ref new_signal_hub_object(signals::Sender sender);

}  // namespace zelvo::py
