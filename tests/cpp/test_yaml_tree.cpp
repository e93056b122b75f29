// Tests of the YAML reader: core-schema resolution, tags, scalar texts, positions, repeated keys,
// documents, and the limits on depth and aliases.
#include "yaml/yaml_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zelvo::yaml;

// Parses the text as exactly one document and returns its root. Errors and a second document
// throw.
NodePtr root_of(const std::string& text) { return parse_document(text).root; }

// Renders the root in the debug form that the table-driven tests compare against.
std::string debug_of(const std::string& text) { return debug_text(*root_of(text)); }

// The error a text raises; fails the test when it parses.
Error error_of(const std::string& text) {
    // parse_stream is used so that a text with several documents is not refused by the
    // one-document rule. Only the reader's own errors are caught.
    try {
        parse_stream(text);
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "parsed without error: " << text;
    // After recording the failure it returns an empty Error, so the caller's checks run and fail
    // instead of crashing.
    return Error("", std::nullopt);
}

// Builds the long and deeply nested texts for the limit tests. reserve spares repeated
// reallocation when there are 200000 parts.
std::string repeat(const std::string& part, std::size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

struct DebugCase {
    std::string text;
    std::string debug;
};

// Each failure prints its source text, since many cases share one test.
void expect_debug(const std::vector<DebugCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(debug_of(c.text), c.debug) << "text: " << c.text;
    }
}

// --- Resolution ----------------------------------------------------------------------------

TEST(YamlResolve, PlainScalarsByTheCoreSchema) {
    // Only the lowercase, capitalised and all-caps spellings resolve; mixed case and yes or off
    // stay strings. Signs are allowed on decimal ints but not on 0o or 0x forms.
    // 9223372036854775808 is one past the 64-bit maximum, so it becomes a float. In 1000e306 the
    // first digit sits at 10^309, beyond the double range, giving infinity. In 1000e-326 it sits
    // at 10^-323, small but representable, so not 0.
    expect_debug({
        {"~", "Null"},
        {"null", "Null"},
        {"Null", "Null"},
        {"NULL", "Null"},
        {"nULL", "String(\"nULL\")"},
        {"true", "Bool(true)"},
        {"True", "Bool(true)"},
        {"TRUE", "Bool(true)"},
        {"false", "Bool(false)"},
        {"False", "Bool(false)"},
        {"FALSE", "Bool(false)"},
        {"tRUE", "String(\"tRUE\")"},
        {"yes", "String(\"yes\")"},
        {"off", "String(\"off\")"},
        // Ints: decimal with leading zeros and signs, 0o and 0x without a sign.
        {"0", "Number(0)"},
        {"-17", "Number(-17)"},
        {"+17", "Number(17)"},
        {"012", "Number(12)"},
        {"0o17", "Number(15)"},
        {"0x1F", "Number(31)"},
        {"0xff", "Number(255)"},
        {"-0x1F", "String(\"-0x1F\")"},
        {"+0x1F", "String(\"+0x1F\")"},
        {"-0o7", "String(\"-0o7\")"},
        {"+0o7", "String(\"+0o7\")"},
        {"9223372036854775807", "Number(9223372036854775807)"},
        {"-9223372036854775808", "Number(-9223372036854775808)"},
        {"9223372036854775808", "Number(9223372036854775808.0)"},  // wider than 64 bits: a float
        {"0o8", "String(\"0o8\")"},
        {"0x", "String(\"0x\")"},
        {"0o", "String(\"0o\")"},
        {"0xg", "String(\"0xg\")"},
        {"1_000", "String(\"1_000\")"},
        {"0b101", "String(\"0b101\")"},
        {"--1", "String(\"--1\")"},
        // Floats.
        {"1.5", "Number(1.5)"},
        {"-1.5", "Number(-1.5)"},
        {"+.5", "Number(0.5)"},
        {"1.", "Number(1.0)"},
        {"1e3", "Number(1000.0)"},
        {"1E-2", "Number(0.01)"},
        {"2.5e+2", "Number(250.0)"},
        {"-0.0", "Number(-0.0)"},
        {"1e999", "Number(.inf)"},
        {"-1e999", "Number(-.inf)"},
        {"1e-999", "Number(0.0)"},
        // Out of range: the power of the first significant digit, not the exponent alone, decides.
        {"0.0001e400", "Number(.inf)"},
        {"1000e306", "Number(.inf)"},
        {"1000e-330", "Number(0.0)"},
        {"1000e-326", "Number(1e-323)"},
        {".inf", "Number(.inf)"},
        {"-.Inf", "Number(-.inf)"},
        {"+.INF", "Number(.inf)"},
        {".nan", "Number(.nan)"},
        {".NaN", "Number(.nan)"},
        {".NAN", "Number(.nan)"},
        {"-.nan", "String(\"-.nan\")"},
        {".", "String(\".\")"},
        {"1e", "String(\"1e\")"},
        {"e5", "String(\"e5\")"},
        {"inf", "String(\"inf\")"},
        {"nan", "String(\"nan\")"},
        {"1.2.3", "String(\"1.2.3\")"},
        {".e1", "String(\".e1\")"},
    });
}

TEST(YamlResolve, QuotedAndBlockScalarsAreStrings) {
    // Quoted and block scalars skip resolution, so '5', "true" and '~' stay strings. A block
    // scalar keeps its final newline: "|\n  5\n" gives "5\n".
    expect_debug({
        {"'5'", "String(\"5\")"},
        {"\"true\"", "String(\"true\")"},
        {"'~'", "String(\"~\")"},
        {"''", "String(\"\")"},
        {"|\n  5\n", "String(\"5\\n\")"},
        {">\n  null\n", "String(\"null\\n\")"},
    });
}

TEST(YamlResolve, StyleTextAndValueAreKept) {
    // A resolved scalar keeps its source text next to its value: 0x1F keeps that text while its
    // integer is 31.
    const NodePtr hex = root_of("0x1F");
    EXPECT_EQ(hex->kind, Kind::Int);
    EXPECT_EQ(hex->integer, 31);
    EXPECT_EQ(hex->text, "0x1F");
    EXPECT_EQ(hex->style, ScalarStyle::Plain);

    const struct {
        std::string text;
        ScalarStyle style;
    } styles[] = {{"a", ScalarStyle::Plain},
                  {"'a'", ScalarStyle::SingleQuoted},
                  {"\"a\"", ScalarStyle::DoubleQuoted},
                  {"|\n a\n", ScalarStyle::Literal},
                  {">\n a\n", ScalarStyle::Folded}};
    for (const auto& c : styles) EXPECT_EQ(root_of(c.text)->style, c.style) << c.text;

    // "a:" with nothing after it gives a Null node whose text is empty.
    const NodePtr mapping = root_of("a:\nb: 1.25");
    ASSERT_NE(mapping->find("a"), nullptr);
    EXPECT_EQ(mapping->find("a")->kind, Kind::Null);
    EXPECT_EQ(mapping->find("a")->text, "");
    EXPECT_DOUBLE_EQ(mapping->find("b")->real, 1.25);
    // NaN never compares equal, so isnan is checked instead of a value.
    EXPECT_TRUE(std::isnan(root_of(".nan")->real));
}

TEST(YamlResolve, EmbeddedNulAndEscapesKeepTheirLength) {
    // The expected string is built with an explicit length of 3. Built from a C string it would
    // end at the NUL.
    const NodePtr nul = root_of("\"a\\0b\"");
    EXPECT_EQ(nul->text, std::string("a\0b", 3));
    EXPECT_EQ(debug_text(*nul), "String(\"a\\0b\")");
    // Both escapes come out as their UTF-8 encodings, two bytes each, followed by a tab: five
    // bytes in all.
    EXPECT_EQ(root_of("\"\\x85\\u00e9\\t\"")->text, "\xc2\x85\xc3\xa9\t");
}

// --- Tags ----------------------------------------------------------------------------------

TEST(YamlTags, CoreTagsChooseTheKindOthersKeepTheRule) {
    // A core tag forces its kind even on quoted text, so '7' becomes 7. A lone ! keeps a string. A
    // custom tag leaves resolution as for an untagged scalar: plain 5 is a number, quoted '5' a
    // string. A %TAG handle is expanded to the verbatim form, and !!binary leaves the text as a
    // string.
    expect_debug({
        {"!!str 5", "TaggedValue { tag: !!str, value: String(\"5\") }"},
        {"!!int '7'", "TaggedValue { tag: !!int, value: Number(7) }"},
        {"!!int 0x10", "TaggedValue { tag: !!int, value: Number(16) }"},
        {"!!float 1", "TaggedValue { tag: !!float, value: Number(1.0) }"},
        {"!!float .inf", "TaggedValue { tag: !!float, value: Number(.inf) }"},
        {"!!float -0", "TaggedValue { tag: !!float, value: Number(-0.0) }"},  // an int text keeps its sign
        {"!!bool \"true\"", "TaggedValue { tag: !!bool, value: Bool(true) }"},
        {"!!null ''", "TaggedValue { tag: !!null, value: Null }"},
        {"! 5", "TaggedValue { tag: !, value: String(\"5\") }"},
        {"!custom 5", "TaggedValue { tag: !custom, value: Number(5) }"},
        {"!custom '5'", "TaggedValue { tag: !custom, value: String(\"5\") }"},
        {"!!binary aGk=", "TaggedValue { tag: !!binary, value: String(\"aGk=\") }"},
        {"!<tag:example.com,2000:x> a", "TaggedValue { tag: !<tag:example.com,2000:x>, value: String(\"a\") }"},
        {"%TAG !e! tag:example.com,2000:\n---\n!e!x a", "TaggedValue { tag: !<tag:example.com,2000:x>, value: String(\"a\") }"},
        {"!!seq [a]", "TaggedValue { tag: !!seq, value: Sequence [String(\"a\")] }"},
        {"!x {a: 1}", "TaggedValue { tag: !x, value: Mapping {\"a\": Number(1)} }"},
    });
    // For !! the tag field holds the full expanded tag. A local tag is kept as written, and an
    // untagged node has none.
    const NodePtr tagged = root_of("!!str 5");
    EXPECT_TRUE(tagged->is_string());
    EXPECT_EQ(tagged->tag, "tag:yaml.org,2002:str");
    EXPECT_EQ(root_of("!x a")->tag, "!x");
    EXPECT_EQ(root_of("a")->tag, std::nullopt);
}

TEST(YamlTags, ACoreTagThatDoesNotFitIsAnError) {
    // A core tag fails when its scalar does not pass that tag's rule, or when the node is a
    // different kind of collection or scalar. The mark is where the tagged node starts, column 4
    // in "a: !!seq x". -0x10 fails !!int because the hex form takes no sign.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"!!int abc", "the tag !!int does not fit the scalar \"abc\" at line 1 column 1"},
        {"!!int -0x10", "the tag !!int does not fit the scalar \"-0x10\" at line 1 column 1"},
        {"!!float x", "the tag !!float does not fit the scalar \"x\" at line 1 column 1"},
        {"!!bool yes", "the tag !!bool does not fit the scalar \"yes\" at line 1 column 1"},
        {"!!null 0", "the tag !!null does not fit the scalar \"0\" at line 1 column 1"},
        {"a: !!seq x", "the tag !!seq does not fit a scalar at line 1 column 4"},
        {"!!map [a]", "the tag !!map does not fit a sequence at line 1 column 1"},
        {"- !!str {a: 1}", "the tag !!str does not fit a mapping at line 1 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(error_of(c.text).what(), c.message.c_str()) << c.text;
    }
}

// --- Positions and errors ------------------------------------------------------------------

TEST(YamlPositions, NodesCarryLineAndColumnFromOne) {
    const NodePtr root = root_of("a: 1\nb:\n  - x\n  - \xc3\xa9: y\n");
    // Lines and columns both start at 1.
    EXPECT_EQ(root->mark, (Mark{.line = 1, .column = 1}));
    const Node* list = root->find("b");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->mark, (Mark{.line = 3, .column = 3}));
    EXPECT_EQ(list->items[0]->mark, (Mark{.line = 3, .column = 5}));
    // Columns count characters: the value after the two-byte key starts at column 8.
    EXPECT_EQ(list->items[1]->entries[0].value->mark, (Mark{.line = 4, .column = 8}));
}

TEST(YamlPositions, SyntaxErrorsNameWhereAndWhile) {
    // The message names where the reader stopped and, where there is one, the construct it was
    // inside and where that began. mark() holds the first of these places.
    const struct {
        std::string text;
        std::string message;
        Mark mark;
    } cases[] = {
        {"a: [1, 2",
         "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 4",
         {2, 1}},
        {"a: b: c", "mapping values are not allowed in this context at line 1 column 5", {1, 5}},
        {"a:\n  - b\n c: d",
         "did not find expected key at line 3 column 2, while parsing a block mapping at line 1 column 1",
         {3, 2}},
        {"x: 'open",
         "found unexpected end of stream at line 1 column 9, while scanning a quoted scalar at line 1 column 4",
         {1, 9}},
        {"a: \xc3\xa9\x01", "control characters are not allowed (byte or character 0x1) at line 1 column 5", {1, 5}},
        {"a\r\nb: \x02", "control characters are not allowed (byte or character 0x2) at line 2 column 4", {2, 4}},
    };
    for (const auto& c : cases) {
        const Error error = error_of(c.text);
        EXPECT_EQ(error.what(), c.message) << c.text;
        EXPECT_EQ(error.mark(), c.mark) << c.text;
    }
}

// --- Mappings and documents ----------------------------------------------------------------

TEST(YamlMappings, EntriesKeepOrderAndRepeatsFindTheLater) {
    // All three entries are kept in text order. find returns the later b, and the report holds the
    // second b's position.
    const Document document = parse_document("b: 1\na: 2\nb: 3\n");
    const Node& root = *document.root;
    ASSERT_EQ(root.entries.size(), 3u);
    EXPECT_EQ(root.entries[0].key->text, "b");
    EXPECT_EQ(root.entries[1].key->text, "a");
    EXPECT_EQ(root.find("b")->integer, 3);
    ASSERT_TRUE(document.repeated_key);
    EXPECT_EQ(document.repeated_key->key, "\"b\"");
    EXPECT_EQ(document.repeated_key->mark, (Mark{.line = 3, .column = 1}));
}

TEST(YamlMappings, FindMatchesStringKeysOnly) {
    // find matches string keys by content only: the int key 5 does not match "5". A tag on a
    // string key is looked through, and a quoted key matches its text.
    const NodePtr root = root_of("{5: a, !t steps: b, 'q': c}");
    EXPECT_EQ(root->find("5"), nullptr);
    ASSERT_NE(root->find("steps"), nullptr);  // tags looked through
    EXPECT_EQ(root->find("steps")->text, "b");
    EXPECT_EQ(root->find("q")->text, "c");
    // On a sequence or a scalar find returns null rather than failing.
    EXPECT_EQ(root_of("[steps]")->find("steps"), nullptr);
    EXPECT_EQ(root_of("steps")->find("steps"), nullptr);
}

TEST(YamlMappings, RepeatedKeysGoByValueKindAndTag) {
    // Keys compare by resolved value, kind and tag, not by text. 1 and 0x1 are equal ints, while 1
    // and 1.0 differ in kind. .nan matches .NaN, but 0.0 and -0.0 differ. Collections compare by
    // content in order, and an alias equals an identical literal. The report writes the key as a
    // debug mapping key is written.
    const struct {
        std::string text;
        std::optional<std::string> repeated;
    } cases[] = {
        {"{a: 1, b: 2}", std::nullopt},
        {"{a: 1, 'a': 2}", "\"a\""},
        {"{1: a, 0x1: b}", "1"},
        {"{1: a, 1.0: b}", std::nullopt},
        {"{1.0: a, 1.00: b}", "1.0"},
        {"{~: 1, null: 2}", "Null"},
        {"{true: 1, True: 2}", "true"},
        {"{.nan: 1, .NaN: 2}", ".nan"},
        {"{0.0: 1, -0.0: 2}", std::nullopt},
        {"{!x a: 1, a: 2}", std::nullopt},
        {"{!x a: 1, !x a: 2}", "TaggedValue { tag: !x, value: String(\"a\") }"},
        {"{[1, 2]: a, [1, 2]: b}", "Sequence [Number(1), Number(2)]"},
        {"{[1, 2]: a, [2, 1]: b}", std::nullopt},
        {"{{k: v}: a, {k: v}: b}", "Mapping {\"k\": String(\"v\")}"},
        {"{a: {x: 1}, b: {x: 2}}", std::nullopt},  // one key in each of two mappings
        {"k: &a [1]\nm: {*a: 1, [1]: 2}", "Sequence [Number(1)]"},
    };
    for (const auto& c : cases) {
        const Document document = parse_document(c.text);
        // Presence is checked first, with ASSERT, so a missing report stops before repeated_key is
        // dereferenced.
        ASSERT_EQ(document.repeated_key.has_value(), c.repeated.has_value()) << c.text;
        if (c.repeated) {
            EXPECT_EQ(document.repeated_key->key, *c.repeated) << c.text;
        }
    }
}

TEST(YamlMappings, TheFirstRepeatInTextOrderIsReported) {
    // An inner mapping ends before its outer one; the report still follows the text.
    const Document inner_first = parse_document("a: {x: 1, x: 2}\na: 3\n");
    EXPECT_EQ(inner_first.repeated_key->mark, (Mark{.line = 1, .column = 11}));
    const Document outer_first = parse_document("a: 1\na: {x: 1, x: 2}\n");
    EXPECT_EQ(outer_first.repeated_key->mark, (Mark{.line = 2, .column = 1}));
}

TEST(YamlDocuments, StreamsAreCountedAndSingleDocumentsEnforced) {
    // Empty and comment-only texts hold no document. ... ends the second document, and "--- c"
    // starts a third on its own line.
    EXPECT_EQ(parse_stream("").size(), 0u);
    EXPECT_EQ(parse_stream("# a comment only\n").size(), 0u);
    EXPECT_EQ(parse_stream("a\n---\nb\n...\n--- c\n").size(), 3u);

    for (const std::string text : {"", "# nothing\n", "---\n", "--- ~\n..."}) {
        EXPECT_EQ(root_of(text)->kind, Kind::Null) << text;
    }
    EXPECT_EQ(root_of("")->mark, (Mark{.line = 1, .column = 1}));
    try {
        parse_document("a: 1\n---\nb: 2\n");
        ADD_FAILURE() << "a second document was accepted";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "the text holds more than one document; the second starts at line 2 column 1");
    }
    // Each document reports its own repeated key.
    const auto documents = parse_stream("{a: 1}\n---\n{a: 1, a: 2}\n");
    EXPECT_FALSE(documents[0].repeated_key);
    EXPECT_TRUE(documents[1].repeated_key);
}

// --- Limits --------------------------------------------------------------------------------

TEST(YamlLimits, NestingDeeperThanTheLimitIsRefusedWithoutRecursion) {
    // kMaxDepth levels of nesting are accepted and one more is refused. The column points at the
    // opener that passes the limit. It is 1001 for "[", and 4001 for "{a: " since each takes four
    // characters. For "- " it is 2001, at two characters each. The unclosed texts fail at the
    // limit, not at the end of the stream.
    const std::size_t at_limit = kMaxDepth;
    EXPECT_NO_THROW(parse_document(repeat("[", at_limit) + repeat("]", at_limit)));
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {repeat("[", at_limit + 1) + repeat("]", at_limit + 1), "more than 1000 nested collections at line 1 column 1001"},
        {repeat("[", 200000), "more than 1000 nested collections at line 1 column 1001"},
        {repeat("{a: ", 200000), "more than 1000 nested collections at line 1 column 4001"},
        {repeat("- ", 200000) + "x", "more than 1000 nested collections at line 1 column 2001"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(error_of(c.text).what(), c.message.c_str()) << c.text.substr(0, 10);
    }
}

TEST(YamlLimits, AnAliasCountsTheLevelsItBringsIn) {
    // The root mapping plus 999 levels under "a" is the limit; the alias inside [ ] passes it.
    const std::string deep = repeat("[", kMaxDepth - 1) + repeat("]", kMaxDepth - 1);
    // *d sits at the same depth as a, so it stays at the limit, while [*d] adds one more level.
    EXPECT_NO_THROW(parse_document("a: &d " + deep + "\nb: *d\n"));
    EXPECT_STREQ(error_of("a: &d " + deep + "\nb: [*d]\n").what(),
                 "the alias *d nests more than 1000 collections at line 2 column 5");
}

TEST(YamlAliases, AnAliasIsTheAnchoredNodeItself) {
    // The alias gives the very same node: find returns one pointer for a and b, and the debug text
    // writes it twice.
    const NodePtr root = root_of("a: &x [1, 2]\nb: *x\n");
    EXPECT_EQ(root->find("a"), root->find("b"));
    EXPECT_EQ(debug_text(*root), "Mapping {\"a\": Sequence [Number(1), Number(2)], \"b\": Sequence [Number(1), Number(2)]}");
}

TEST(YamlAliases, TheLatestDeclarationOfANameHolds) {
    // x is declared twice, and *x uses the later declaration, 2.
    EXPECT_EQ(root_of("a: &x 1\nb: &x 2\nc: *x\n")->find("c")->integer, 2);
    // Declared again inside its own collection: the inner declaration is the later one.
    EXPECT_EQ(debug_of("- &x [&x 1, *x]\n- *x\n"), "Sequence [Sequence [Number(1), Number(1)], Number(1)]");
}

TEST(YamlAliases, CyclesAndUnknownNamesAreRefused) {
    // An alias inside the collection its anchor is still building is refused, as is a name no
    // anchor has declared.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"&a [*a]", "the alias *a lies inside its own anchor at line 1 column 5"},
        {"&a {k: [*a]}", "the alias *a lies inside its own anchor at line 1 column 9"},
        {"a: *nope", "the alias *nope names no anchor at line 1 column 4"},
        {"&a x\n---\n*a\n", "the alias *a names no anchor at line 3 column 1"},  // anchors end with their document
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(error_of(c.text).what(), c.message.c_str()) << c.text;
    }
}

TEST(YamlAliases, ExpansionIsCappedAcrossNestedAliases) {
    // Nine levels of ten aliases each would stand for a billion nodes.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    const std::string names = "abcdefghi";
    for (std::size_t level = 1; level < names.size(); ++level) {
        const std::string alias = std::string("*") + names[level - 1];
        bomb += std::string(1, names[level]) + ": &" + names[level] + " [" + repeat(alias + ", ", 9) + alias + "]\n";
    }
    // a to d stand for 12,330 nodes through their aliases; e's eighth alias of d (11,111) passes the cap.
    const Error error = error_of(bomb);
    EXPECT_STREQ(error.what(), "aliases expand to more than 100000 nodes at line 5 column 36");

    // The cap is on nodes, not aliases: a scalar may be aliased exactly kMaxAliasNodes times.
    const std::string at_cap = "- &s x\n" + repeat("- *s\n", kMaxAliasNodes);
    EXPECT_EQ(root_of(at_cap)->items.size(), kMaxAliasNodes + 1);
    // One more alias takes the expansion past the cap.
    EXPECT_THROW(parse_document(at_cap + "- *s\n"), Error);
}

TEST(YamlAliases, ExpandedTextIsCapped) {
    // A long scalar aliased many times: few nodes, but hundreds of megabytes once expanded.
    const std::string long_scalar = "a: &a " + std::string(60000, 'x') + "\nb: [" + repeat("*a, ", 300) + "*a]\n";
    const Error error = error_of(long_scalar);
    // rfind with position 0 checks only the prefix, so the column where the budget runs out is
    // left unchecked.
    EXPECT_EQ(std::string(error.what()).rfind("aliases expand to more than 16777216 bytes of text at line 2", 0), 0u)
        << error.what();
    // Within the budget the same shape is read.
    const std::string within = "a: &a " + std::string(60000, 'x') + "\nb: [" + repeat("*a, ", 200) + "*a]\n";
    EXPECT_EQ(root_of(within)->find("b")->items.size(), 201u);
}

// --- Debug texts ---------------------------------------------------------------------------

TEST(YamlDebug, KeysAreWrittenByKind) {
    // String keys are written quoted and other scalars bare. Collections and tagged keys are
    // written in their full debug form.
    expect_debug({
        {"[]", "Sequence []"},
        {"{}", "Mapping {}"},
        {"{a: 1, 5: x, 1.5: y, true: z, ~: n, [1]: w, !t k: v}",
         "Mapping {\"a\": Number(1), 5: String(\"x\"), 1.5: String(\"y\"), true: String(\"z\"), Null: String(\"n\"), "
         "Sequence [Number(1)]: String(\"w\"), TaggedValue { tag: !t, value: String(\"k\") }: String(\"v\")}"},
        {"[[], {}, [~]]", "Sequence [Sequence [], Mapping {}, Sequence [Null]]"},
    });
}

TEST(YamlDebug, QuotedEscapesQuotesBackslashesAndControls) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"it's", "\"it's\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\0", 1), "\"\\0\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"\xc2\x85\xc2\x9f", "\"\\u{85}\\u{9f}\""},
        {"\xc2\xa0\xc3\xa9\xe6\x97\xa5", "\"\xc2\xa0\xc3\xa9\xe6\x97\xa5\""},  // printable non-ASCII stays
    };
    // Qualified: std::quoted is found by argument-dependent lookup too.
    for (const auto& c : cases) EXPECT_EQ(zelvo::yaml::quoted(c.text), c.quoted);
}

}  // namespace
