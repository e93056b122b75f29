// Unbuffered diagnostic lines on file descriptors 2 and 1.
#include "diagnostics.hpp"

#include <unistd.h>

#include <cerrno>

namespace zelvo {

namespace {

// Loops until every byte is written, since write may take only part of the text.
void write_all(int descriptor, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        // A zero-byte write or any error other than EINTR drops the rest rather than retrying
        // without end.
        if (written <= 0) return;
        text.remove_prefix(std::size_t(written));
    }
}

}  // namespace

void write_to_stderr(std::string_view text) noexcept { write_all(STDERR_FILENO, text); }
void write_to_stdout(std::string_view text) noexcept { write_all(STDOUT_FILENO, text); }

}  // namespace zelvo
