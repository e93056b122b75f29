// Unbuffered diagnostic lines on file descriptor 2.
#include "diagnostics.hpp"

#include <unistd.h>

#include <cerrno>

namespace zelvo {

// write may take only part of the text, so the loop resends the rest. It retries on EINTR and
// silently gives up on any other error or on a zero-byte write.
void write_to_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(std::size_t(written));
    }
}

}  // namespace zelvo
