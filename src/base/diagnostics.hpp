// Diagnostic lines written to the process's own stderr (fd 2) or stdout (fd 1), not to Python's
// sys.stderr or sys.stdout.
#pragma once

#include <string_view>

namespace zelvo {

// Writes all of `text`, retrying interrupted and partial writes; a failing stream is ignored,
// since a diagnostic must never change what the operation does.
void write_to_stderr(std::string_view text) noexcept;
void write_to_stdout(std::string_view text) noexcept;

}  // namespace zelvo
