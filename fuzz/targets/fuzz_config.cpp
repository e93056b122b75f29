// Fuzzes the context schema reader.
//
// The input is one configuration text. ConfigError is the reader's only failure; anything else
// escaping is a crash. On what it returns:
//   - a text that the YAML reader refuses is refused with the reader's own message;
//   - any other refusal names one of the schema's problems and says where it stands;
//   - an accepted text reads as its document says, field by field, looked up by key on the
//     YAML tree: the later of two specs of one field name wins, absent keys take the
//     defaults, and a null context or default is none.
#include "config/schema.hpp"
#include "yaml/yaml_tree.hpp"

#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

using zelvo::config::FieldMap;
using zelvo::config::FieldSpec;
using zelvo::fuzz::expect;
using zelvo::yaml::Kind;
using zelvo::yaml::Node;

bool is_empty_value(const Node& node) {
    return node.kind == Kind::Null && node.style == zelvo::yaml::ScalarStyle::Plain && node.text.empty() && !node.tag;
}

void check_spec(const Node& node, const FieldSpec& spec, std::string_view name) {
    const std::string where(name);
    if (is_empty_value(node)) {
        expect(spec == FieldSpec{}, "an empty field spec takes the defaults", where);
        return;
    }
    expect(node.kind == Kind::Mapping, "an accepted field spec is a mapping", where);
    const Node* type = node.find("type");
    const Node* required = node.find("required");
    const Node* default_value = node.find("default");
    expect(spec.type == (type != nullptr ? type->text : "string"), "type is the text given, else string", where);
    expect(required == nullptr || required->kind == Kind::Bool, "an accepted required flag is a boolean", where);
    expect(spec.required == (required == nullptr || required->boolean), "required is the flag given, else true", where);
    std::optional<std::string> expected_default;
    if (default_value != nullptr && default_value->kind != Kind::Null) expected_default = default_value->text;
    expect(spec.default_value == expected_default, "default is the text given, else none", where);
}

void check_fields(const Node* node, const FieldMap& fields, std::string_view part) {
    if (node == nullptr || is_empty_value(*node)) {
        expect(fields.empty(), "an absent or empty field map holds nothing", part);
        return;
    }
    expect(node->kind == Kind::Mapping, "an accepted field map is a mapping", part);
    std::set<std::string> names;
    // Backwards, so that the first entry met for a name is the one that counts.
    for (auto entry = node->entries.rbegin(); entry != node->entries.rend(); ++entry) {
        const std::string& name = entry->key->text;
        if (!names.insert(name).second) continue;
        const auto found = fields.find(name);
        expect(found != fields.end(), "every field name is read", name);
        check_spec(*entry->value, found->second, name);
    }
    expect(names.size() == fields.size(), "no field comes from nowhere", part);
}

void check_accepted(std::string_view text, const zelvo::config::RootConfig& config) {
    const zelvo::yaml::Document document = zelvo::yaml::parse_document(text);
    const Node& root = *document.root;
    const Node* context = root.find("context");
    if (context == nullptr || context->kind == Kind::Null) {
        expect(!config.context.has_value(), "an absent or null context is none");
        return;
    }
    expect(config.context.has_value(), "a context given is read");
    check_fields(context->find("global"), config.context->global, "global");
    check_fields(context->find("domain"), config.context->domain, "domain");
}

bool names_a_schema_problem(std::string_view message) {
    return message.find("unknown field `") != std::string_view::npos ||
           message.find("duplicate field `") != std::string_view::npos ||
           message.find("invalid type: ") != std::string_view::npos;
}

void check_refused(std::string_view text, const zelvo::config::ConfigError& error) {
    const std::string_view message = error.what();
    expect(message.find(" at line ") != std::string_view::npos, "a refusal says where", message);
    try {
        zelvo::yaml::parse_document(text);
    } catch (const zelvo::yaml::Error& yaml_error) {
        expect(message == yaml_error.what(), "a YAML failure passes through unchanged", message);
        return;
    }
    expect(names_a_schema_problem(message), "a refusal of a YAML text names a schema problem", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const zelvo::config::RootConfig config = zelvo::config::read_config(text);
        check_accepted(text, config);
    } catch (const zelvo::config::ConfigError& error) {
        check_refused(text, error);
    }
    return 0;
}
