// Tests of the context-schema reader: what it accepts and reads, and the exact text of what it
// refuses, including the YAML reader's own failures passed through.
#include "config/schema.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using zelvo::config::ConfigError;
using zelvo::config::ContextConfig;
using zelvo::config::FieldMap;
using zelvo::config::FieldSpec;
using zelvo::config::read_config;
using zelvo::config::RootConfig;

// The message a text is refused with; fails the test when it is accepted.
std::string error_of(const std::string& text) {
    // Only ConfigError is caught here. Any other exception from read_config leaves this helper and
    // fails the test as an uncaught exception, not as a message mismatch.
    try {
        read_config(text);
    } catch (const ConfigError& error) {
        return error.what();
    }
    // Reached only when read_config returned normally. ADD_FAILURE does not stop the test, and the
    // empty string returned next makes the caller's comparison against the expected message fail
    // as well.
    ADD_FAILURE() << "accepted: " << text;
    return {};
}

// Concatenates `times` copies of part and gives an empty string for zero. repeat("[", 1001) below
// builds 1001 unclosed flow sequences on one line.
std::string repeat(const std::string& part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// Builds the whole RootConfig expected from a text that fills only context.global. Domain and
// every other member must equal their defaults for the comparison to pass.
RootConfig with_global(FieldMap global) { return RootConfig{.context = ContextConfig{.global = std::move(global)}}; }

// A missing or null context (no text, "~", "NULL" or no value at all) is expected to equal
// RootConfig{}. An empty map, or a map whose global and domain are both null, is expected to equal
// a RootConfig built with an explicit ContextConfig{}.
TEST(ConfigSchema, TextsWithoutASchemaAreAccepted) {
    const struct {
        std::string text;
        RootConfig expected;
    } cases[] = {
        {"", RootConfig{}},
        {"# only a comment\n", RootConfig{}},
        {"---\n", RootConfig{}},
        {"context:\n", RootConfig{}},
        {"context: ~\n", RootConfig{}},
        {"context: NULL\n", RootConfig{}},
        {"context: {}\n", RootConfig{.context = ContextConfig{}}},
        {"context:\n  global:\n  domain:\n", RootConfig{.context = ContextConfig{}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_config(c.text), c.expected) << c.text;
    }
}

TEST(ConfigSchema, FieldsAreReadWithTheirDefaults) {
    // Mixes flow and block forms. user sets all three keys; empty has a null value and braces an
    // empty map, and both read as FieldSpec{}. order writes required: TRUE and default: ~, which
    // also read as FieldSpec{}, so TRUE is taken as a boolean and ~ as no default.
    const std::string text =
        "context:\n"
        "  global:\n"
        "    user: {type: int, required: false, default: guest}\n"
        "    empty:\n"
        "    braces: {}\n"
        "  domain:\n"
        "    order:\n"
        "      required: TRUE\n"
        "      default: ~\n";
    const RootConfig expected{.context = ContextConfig{
                                  .global = {{"user", FieldSpec{.type = "int", .required = false, .default_value = "guest"}},
                                             {"empty", FieldSpec{}},
                                             {"braces", FieldSpec{}}},
                                  .domain = {{"order", FieldSpec{}}},
                              }};
    EXPECT_EQ(read_config(text), expected);
    // These two checks pin what FieldSpec{} means in the expectations above: type "string" and
    // required true.
    EXPECT_EQ(FieldSpec{}.type, "string");
    EXPECT_TRUE(FieldSpec{}.required);
}

TEST(ConfigSchema, ScalarsAreTakenAsTheirSourceText) {
    const struct {
        std::string spec;
        FieldSpec expected;
    } cases[] = {
        {"{type: 5}", FieldSpec{.type = "5"}},
        {"{type: true}", FieldSpec{.type = "true"}},
        {"{type: null}", FieldSpec{.type = "null"}},
        {"{type: 0x1F}", FieldSpec{.type = "0x1F"}},
        {"{type: 'quoted'}", FieldSpec{.type = "quoted"}},
        {"{default: 1.50}", FieldSpec{.default_value = "1.50"}},
        {"{default: ''}", FieldSpec{.default_value = ""}},
        {"{default: 'null'}", FieldSpec{.default_value = "null"}},
        {"{default: Null}", FieldSpec{}},
        {"{required: False}", FieldSpec{.required = false}},
    };
    for (const auto& c : cases) {
        // Each spec becomes the only field, named f, of the global map, so the expectation is
        // with_global with that one entry.
        EXPECT_EQ(read_config("context: {global: {f: " + c.spec + "}}"), with_global({{"f", c.expected}})) << c.spec;
    }
}

TEST(ConfigSchema, FieldMapsTakeAnyScalarNameAndTheLaterRepeatWins) {
    // The repeated key a keeps the later spec, {type: str], and the scalar keys 5 and true become
    // the names "5" and "true".
    EXPECT_EQ(read_config("context:\n  global:\n    a: {type: int}\n    a: {type: str}\n    5: {}\n    true: {}\n"),
              with_global({{"a", FieldSpec{.type = "str"}}, {"5", FieldSpec{}}, {"true", FieldSpec{}}}));
    // Both specs are read, so an invalid earlier one still fails.
    EXPECT_EQ(error_of("context:\n  global:\n    a: {typ: int}\n    a: {}\n"),
              "context.global.a: unknown field `typ`, expected one of `type`, `required`, `default` at line 3 column 9");
}

TEST(ConfigSchema, AliasesAreFollowed) {
    const FieldSpec spec{.type = "int", .required = false};
    // The anchor &g marks the global map and *g reuses it as domain, so both maps are expected to
    // hold the same field a. The extra parentheses keep the braced initializer's commas from
    // splitting the macro arguments.
    EXPECT_EQ(read_config("context:\n  global: &g {a: {type: int, required: false}}\n  domain: *g\n"),
              (RootConfig{.context = ContextConfig{.global = {{"a", spec}}, .domain = {{"a", spec}}}}));
}

// Positions are 1-based and point at the offending key or value; the dotted path before the colon
// is absent at the top level. In "context: {global: {u: {type: a, 'type': b}}}" column 33 is the
// quote opening 'type', so a quoted repeat still counts as a duplicate. In "context: {global: {u:
// {required: yes}}}" column 34 is the y of the value.
TEST(ConfigSchema, RefusedTextsNameTheProblemThePathAndThePosition) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        // Unknown keys, with the allowed keys of each record.
        {"contexts: {}\n", "unknown field `contexts`, expected `context` at line 1 column 1"},
        {"context:\n  locals: {}\n", "context: unknown field `locals`, expected `global` or `domain` at line 2 column 3"},
        {"context:\n  global:\n    user:\n      typ: int\n",
         "context.global.user: unknown field `typ`, expected one of `type`, `required`, `default` at line 4 column 7"},
        {"5: x\n", "unknown field `5`, expected `context` at line 1 column 1"},
        // Keys given twice in a record.
        {"context:\n  global: {}\n  global: {}\n", "context: duplicate field `global` at line 3 column 3"},
        {"context: {}\ncontext: {}\n", "duplicate field `context` at line 2 column 1"},
        {"context: {global: {u: {type: a, 'type': b}}}\n", "context.global.u: duplicate field `type` at line 1 column 33"},
        // Values of the wrong kind.
        {"context:\n  global:\n    user:\n      required: 'true'\n",
         "context.global.user.required: invalid type: string \"true\", expected a boolean at line 4 column 17"},
        {"context: {global: {u: {required: yes}}}",
         "context.global.u.required: invalid type: string \"yes\", expected a boolean at line 1 column 34"},
        {"context: {global: {u: {required: 1}}}",
         "context.global.u.required: invalid type: integer `1`, expected a boolean at line 1 column 34"},
        {"context: {global: {u: {required: }}}",
         "context.global.u.required: invalid type: unit value, expected a boolean at line 1 column 34"},
        {"context: {global: {u: {type: [a]}}}",
         "context.global.u.type: invalid type: sequence, expected a string at line 1 column 30"},
        {"context: {global: {u: {default: {a: 1}}}}",
         "context.global.u.default: invalid type: map, expected a string at line 1 column 33"},
        {"context: {global: {u: x}}",
         "context.global.u: invalid type: string \"x\", expected struct FieldSpec at line 1 column 23"},
        {"context: {global: {u: ~}}",
         "context.global.u: invalid type: unit value, expected struct FieldSpec at line 1 column 23"},
        {"context: {global: {u: [1]}}",
         "context.global.u: invalid type: sequence, expected struct FieldSpec at line 1 column 23"},
        {"context: {global: [a]}", "context.global: invalid type: sequence, expected a map at line 1 column 19"},
        {"context: {global: 2.5}", "context.global: invalid type: floating point `2.5`, expected a map at line 1 column 19"},
        {"context: 5\n", "context: invalid type: integer `5`, expected struct ContextConfig at line 1 column 10"},
        {"context: false\n", "context: invalid type: boolean `false`, expected struct ContextConfig at line 1 column 10"},
        {"- context\n", "invalid type: sequence, expected struct RootConfig at line 1 column 1"},
        {"hello\n", "invalid type: string \"hello\", expected struct RootConfig at line 1 column 1"},
        {"~\n", "invalid type: unit value, expected struct RootConfig at line 1 column 1"},
        // Keys that are no scalar.
        {"context:\n  [a]: {}\n", "context: invalid type: sequence, expected field identifier at line 2 column 3"},
        {"context:\n  global:\n    {a: 1}: {}\n", "context.global: invalid type: map, expected a string at line 3 column 5"},
        // The first problem in document order is the one reported.
        {"context:\n  global: {u: {typ: 1}}\n  global: {}\n",
         "context.global.u: unknown field `typ`, expected one of `type`, `required`, `default` at line 2 column 16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.text), c.message) << c.text;
    }
}

// These messages carry no dotted path. The reader's failure is reported instead of any schema
// problem: "a: *nope" names the unknown alias, not the unknown field a. The nesting case fails at
// column 1001, the bracket that opens the 1001st collection.
TEST(ConfigSchema, TheYamlReadersFailuresPassThrough) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"context: {}\n---\ncontext: {}\n", "the text holds more than one document; the second starts at line 2 column 1"},
        {"context: [\n", "did not find expected node content at line 2 column 1, while parsing a flow node at line 2 column 1"},
        {repeat("[", 1001), "more than 1000 nested collections at line 1 column 1001"},
        {"a: *nope\n", "the alias *nope names no anchor at line 1 column 4"},
    };
    for (const auto& c : cases) {
        // Only the first 20 characters label a failure, so the 1001-bracket text does not flood
        // the output.
        EXPECT_EQ(error_of(c.text), c.message) << c.text.substr(0, 20);
    }
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char name = 'b'; name <= 'i'; ++name) {
        // name - 1 is the letter just before, so each line aliases the anchor defined on the line
        // above it.
        const std::string alias = std::string("*") + char(name - 1);
        // Nine "*x, " pieces plus a final "*x" give ten aliases in each sequence.
        bomb += std::string(1, name) + ": &" + name + " [" + repeat(alias + ", ", 9) + alias + "]\n";
    }
    EXPECT_EQ(error_of(bomb), "aliases expand to more than 100000 nodes at line 5 column 36");
}

}  // namespace
