// How much of the calling thread's C stack is left.
#pragma once

#include <cstddef>

namespace zelvo::py {

// True when fewer than `margin` bytes of the calling thread's stack remain. The interpreter's
// recursion limit counts calls, not bytes, so on a thread with a small stack a deep chain of
// proxies can overflow before the limit is reached; this test catches that first.
bool stack_nearly_exhausted(std::size_t margin = 64 * 1024) noexcept;

}  // namespace zelvo::py
