// Caller texts as they appear inside error messages and diagnostic lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

// Whether the C1 controls U+0080..U+009F are escaped too, as \u{80}..\u{9f}.
enum class C1Controls { escaped, kept };

// `text` in double quotes, in debug form: \ and " escaped by a backslash, \n \r \t and \0 by
// their letters, and any other byte below 0x20 or 0x7F (and the C1 controls when asked) as \u{..}
// in lowercase hex without leading zeros. Other bytes, those of non-ASCII characters included,
// stay as they are.
std::string debug_quoted(std::string_view text, C1Controls c1);

// The debug form of an optional path, as the deep-copy failure message shows it: Some("...") with
// the path as debug_quoted writes it, C1 controls kept; None without a path.
std::string debug_path_text(std::optional<std::string_view> path);

// A message topic for the one-line outbox diagnostic: control characters (C0, DEL and the C1
// range U+0080..U+009F) as \t, \n, \r or \xNN in lowercase hex, as Python's repr writes them;
// everything else, a backslash included, unchanged.
std::string topic_for_log(std::string_view topic);

}  // namespace zelvo
