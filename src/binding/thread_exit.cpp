// The hang of a thread that the interpreter ended.
#include "thread_exit.hpp"

#include <unistd.h>

namespace zelvo::py {

// pause() returns after each signal handler that runs on this thread; the thread sleeps on.
void hang_ended_thread() noexcept {
    for (;;) pause();
}

}  // namespace zelvo::py
