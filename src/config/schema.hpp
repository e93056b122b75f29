// The context schema of a configuration text: which fields the "global" and "domain" parts of a
// process context declare, with a type name, a required flag and an optional default.
//
//     context:
//       global:
//         user: {type: string, required: false, default: guest}
//       domain:
//         order:            # an empty spec: type "string", required, no default
//
// A text is read into RootConfig by strict rules, the same at every level: each record is a
// mapping (an empty value, or a text without a document, stands for a record of defaults), only
// the keys listed for the record may appear and each at most once, and every value must have the
// kind its key takes. The global and domain maps are not records: any scalar names a field, and
// a name given twice is read twice, the later spec replacing the earlier.
//
// A problem is reported as ConfigError, whose text names what was met and what was expected,
// framed with the path of the offending node and its position:
//
//     context.global.user.required: invalid type: string "true", expected a boolean at line 4 column 17
//
// The root's own problems carry no path. Texts that are not YAML, hold a second document or break
// the YAML reader's nesting or alias limits fail with the reader's own message.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelvo::config {

struct FieldSpec {
    std::string type = "string";  // not checked against any list of type names
    bool required = true;
    std::optional<std::string> default_value;  // the YAML key "default"

    friend bool operator==(const FieldSpec&, const FieldSpec&) = default;
};

using FieldMap = std::map<std::string, FieldSpec>;

struct ContextConfig {
    FieldMap global;
    FieldMap domain;

    friend bool operator==(const ContextConfig&, const ContextConfig&) = default;
};

struct RootConfig {
    std::optional<ContextConfig> context;

    friend bool operator==(const RootConfig&, const RootConfig&) = default;
};

// A text that is no valid context schema. what() is the reader's message as described above,
// without any prefix: the caller frames it ("Config Error: {}").
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the one document of `text`. Throws ConfigError; std::bad_alloc when memory runs out.
RootConfig read_config(std::string_view text);

}  // namespace zelvo::config
