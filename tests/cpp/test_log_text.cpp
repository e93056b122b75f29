// Tests of the escapers that put caller texts into error messages and diagnostic lines.
#include "base/log_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct EscapeCase {
    std::string text;
    std::string escaped;
};

TEST(LogText, DebugPathText) {
    EXPECT_EQ(zelvo::debug_path_text(std::nullopt), "None");
    const std::vector<EscapeCase> cases = {
        {"", "Some(\"\")"},
        {"domain.lock", "Some(\"domain.lock\")"},
        {"a['it\\'s']", "Some(\"a['it\\\\'s']\")"},
        {"say \"hi\"", "Some(\"say \\\"hi\\\"\")"},
        {"\n\r\t", "Some(\"\\n\\r\\t\")"},
        {std::string("a\0b", 3), "Some(\"a\\0b\")"},
        {"\x01", "Some(\"\\u{1}\")"},
        {"\x1b[31m", "Some(\"\\u{1b}[31m\")"},
        {"\x1f", "Some(\"\\u{1f}\")"},
        {"\x7f", "Some(\"\\u{7f}\")"},
        {" ~", "Some(\" ~\")"},  // the printable ASCII bounds
        // Bytes of non-ASCII characters, C1 controls included, are left as they are.
        {"\xc3\xa9\xe6\x97\xa5", "Some(\"\xc3\xa9\xe6\x97\xa5\")"},
        {"\xc2\x85", "Some(\"\xc2\x85\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelvo::debug_path_text(c.text), c.escaped) << c.text;
    }
    const std::optional<std::string> owned = "a.b";  // the caller's optional text converts
    EXPECT_EQ(zelvo::debug_path_text(owned), "Some(\"a.b\")");
}

TEST(LogText, TopicForLog) {
    const std::vector<EscapeCase> cases = {
        {"", ""},
        {"orders.created", "orders.created"},
        {"a\\b \"q\" 'x'", "a\\b \"q\" 'x'"},  // printable text, backslash included, unchanged
        {"\t\n\r", "\\t\\n\\r"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[2J", "\\x1b[2J"},
        {"\x1f\x7f", "\\x1f\\x7f"},
        {" ~", " ~"},
        // The C1 range U+0080..U+009F, two bytes in UTF-8, becomes one escape.
        {"\xc2\x80", "\\x80"},
        {"x\xc2\x9fy", "x\\x9fy"},
        // Neighbours that are not C1 controls stay: U+00A0, U+00E9, a lone or misplaced 0xC2.
        {"\xc2\xa0", "\xc2\xa0"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xc2", "\xc2"},
        {"\xc2"
         "A",
         "\xc2"
         "A"},
        {"\xe2\x80\x8b", "\xe2\x80\x8b"},  // U+200B holds the byte 0x80 but not after 0xC2
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelvo::topic_for_log(c.text), c.escaped) << c.text;
    }
}

}  // namespace
