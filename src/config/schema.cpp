// Reading a context schema into its records, with the messages of schema.hpp.
//
// The records nest four levels at most (root, context, a field map, a field spec) and
// a value of the wrong kind is refused without looking inside it, so the reader recurses no
// deeper than that whatever the text holds; the YAML reader has already bounded the tree itself.
// Entries are read in document order and the first problem met is the one reported, so an
// unknown key or a bad value before a repeated key is what the caller hears about.
#include "config/schema.hpp"

#include "yaml/yaml_tree.hpp"

#include <array>
#include <bitset>
#include <cstddef>
#include <utility>
#include <vector>

namespace zelvo::config {
namespace {

using yaml::Kind;
using yaml::Mark;
using yaml::Node;

// Nothing after the colon: the value stands for a record or a map of defaults.
bool is_empty_value(const Node& node) {
    return node.kind == Kind::Null && node.style == yaml::ScalarStyle::Plain && node.text.empty() && !node.tag;
}

// What was met, as an invalid-type message names it.
std::string kind_met(const Node& node) {
    switch (node.kind) {
    case Kind::Null:
        return "unit value";
    case Kind::Bool:
        return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case Kind::Int:
        return "integer `" + yaml::number_text(node) + "`";
    case Kind::Float:
        return "floating point `" + yaml::number_text(node) + "`";
    case Kind::String:
        return "string " + yaml::quoted(node.text);
    case Kind::Sequence:
        return "sequence";
    case Kind::Mapping:
        return "map";
    }
    return "value";
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <std::size_t N>
std::string expected_keys(const std::array<std::string_view, N>& keys) {
    auto ticked = [](std::string_view key) { return "`" + std::string(key) + "`"; };
    if constexpr (N == 1) return ticked(keys[0]);
    if constexpr (N == 2) return ticked(keys[0]) + " or " + ticked(keys[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) out += (i > 0 ? ", " : "") + ticked(keys[i]);
    return out;
}

constexpr std::array<std::string_view, 1> kRootKeys{"context"};
constexpr std::array<std::string_view, 2> kContextKeys{"global", "domain"};
constexpr std::array<std::string_view, 3> kFieldSpecKeys{"type", "required", "default"};

class Reader {
public:
    RootConfig root(const Node& node) {
        RootConfig config;
        read_record(node, "struct RootConfig", kRootKeys, [&](std::size_t, const Node& value) {
            if (value.kind != Kind::Null) config.context = context(value);
        });
        return config;
    }

private:
    ContextConfig context(const Node& node) {
        ContextConfig config;
        read_record(node, "struct ContextConfig", kContextKeys,
                    [&](std::size_t key, const Node& value) { (key == 0 ? config.global : config.domain) = field_map(value); });
        return config;
    }

    FieldMap field_map(const Node& node) {
        FieldMap fields;
        if (is_empty_value(node)) return fields;
        if (node.kind != Kind::Mapping) invalid_type(node, "a map");
        for (const yaml::Entry& entry : node.entries) {
            if (!entry.key->is_scalar()) invalid_type(*entry.key, "a string");
            path_.push_back(entry.key->text);
            fields.insert_or_assign(entry.key->text, field_spec(*entry.value));
            path_.pop_back();
        }
        return fields;
    }

    FieldSpec field_spec(const Node& node) {
        FieldSpec spec;
        read_record(node, "struct FieldSpec", kFieldSpecKeys, [&](std::size_t key, const Node& value) {
            switch (key) {
            case 0:
                spec.type = scalar_text(value);
                break;
            case 1:
                spec.required = boolean(value);
                break;
            default:
                if (value.kind == Kind::Null)
                    spec.default_value.reset();
                else
                    spec.default_value = scalar_text(value);
            }
        });
        return spec;
    }

    // Calls read(index of the key, value) for each entry of a record, in order, once its key is
    // known to be one of `keys` and not given before.
    template <std::size_t N, class Read>
    void read_record(const Node& node, std::string_view record, const std::array<std::string_view, N>& keys, Read&& read) {
        if (is_empty_value(node)) return;
        if (node.kind != Kind::Mapping) invalid_type(node, record);
        std::bitset<N> seen;
        for (const yaml::Entry& entry : node.entries) {
            const Node& key = *entry.key;
            if (!key.is_scalar()) invalid_type(key, "field identifier");
            std::size_t index = 0;
            while (index < N && keys[index] != key.text) ++index;
            if (index == N) fail("unknown field `" + key.text + "`, expected " + expected_keys(keys), key.mark);
            if (seen.test(index)) fail("duplicate field `" + key.text + "`", key.mark);
            seen.set(index);
            path_.emplace_back(keys[index]);
            read(index, *entry.value);
            path_.pop_back();
        }
    }

    // Any scalar, as its source text: 5, true and null give "5", "true" and "null".
    std::string scalar_text(const Node& node) const {
        if (!node.is_scalar()) invalid_type(node, "a string");
        return node.text;
    }

    // Only an unquoted core-schema boolean: a quoted "true" is a string, yes and on are strings.
    bool boolean(const Node& node) const {
        if (node.kind != Kind::Bool || node.style != yaml::ScalarStyle::Plain) invalid_type(node, "a boolean");
        return node.boolean;
    }

    [[noreturn]] void invalid_type(const Node& node, std::string_view expected) const {
        fail("invalid type: " + kind_met(node) + ", expected " + std::string(expected), node.mark);
    }

    [[noreturn]] void fail(const std::string& message, const Mark& mark) const {
        std::string text;
        for (const std::string& step : path_) text += (text.empty() ? "" : ".") + step;
        if (!text.empty()) text += ": ";
        text += message;
        text += " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
        throw ConfigError(text);
    }

    std::vector<std::string> path_;  // keys from the root to the node being read
};

}  // namespace

RootConfig read_config(std::string_view text) {
    yaml::Document document;
    try {
        document = yaml::parse_document(text);
    } catch (const yaml::Error& error) {
        throw ConfigError(error.what());
    }
    return Reader().root(*document.root);
}

}  // namespace zelvo::config
