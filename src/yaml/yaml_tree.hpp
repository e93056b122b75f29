// YAML texts read into a value tree of our own, for the workflow definitions and the config schema.
//
// Why not libyaml's document loader
// ---------------------------------
// The loader stamps the str tag on every untagged scalar, so a plain 5 and an explicit !!str 5
// can no longer be told apart; it builds real cycles for &a [*a]; and it quietly reads only the
// first document of a stream. The tree here is built from libyaml's event stream instead, and it
// keeps what the readers of a workflow or a schema ask about: each scalar's text exactly as read
// (with its length: a "\0" escape gives an embedded NUL), its style, its tag and its position.
//
// What a node is
// --------------
// A node is a scalar, a sequence or a mapping. Its kind is already resolved: plain scalars
// without a tag by the YAML 1.2 core schema (null, bool, int, float, else string), quoted and
// block scalars as strings, tagged scalars by their tag (resolve_scalar in yaml_tree.cpp). A tag is
// an attribute of the node, not a wrapper around it, so testing a node's kind looks through its
// tag for free; the debug text shows it again. Mappings keep their entries in document order,
// duplicate keys included: whether a repeated key is an error is the reader's business, so each
// document reports its first repeated key and each reader decides.
//
// Sharing and aliases
// -------------------
// Nodes are immutable once built and held by shared pointers. An alias is the anchored node
// itself, shared, never a copy: &a [...] used a thousand times costs a thousand pointers. A
// reader walks the tree as if every alias had been expanded, so the parser bounds the expanded
// size: all aliases of one text together may stand for at most kMaxAliasNodes nodes (counting
// the nodes inside an anchored node, its own aliases expanded), and at most kMaxAliasBytes of
// scalar text, which defuses the exponential alias bomb and the long scalar aliased many times. An alias to an anchor whose node
// is still open (&a [*a]) would make a cycle and is refused.
//
// Depth
// -----
// libyaml itself has no nesting limit, and a walk over a tree 200,000 levels deep would overflow
// the stack of every recursive reader. The parser refuses more than kMaxDepth nested collections,
// counting those an alias brings in, and builds with an explicit stack of its own; every
// recursive walk over a tree (here and in its readers) is thereby bounded by kMaxDepth frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::yaml {

inline constexpr std::size_t kMaxDepth = 1000;
inline constexpr std::size_t kMaxAliasNodes = 100000;
// The scalar text all aliases of one text together may stand for: a long scalar aliased many
// times would otherwise expand a small text into a huge tree for every reader that walks it.
inline constexpr std::size_t kMaxAliasBytes = std::size_t(16) << 20;

// A position in the text, both counted from 1; the column counts characters, not bytes.
struct Mark {
    std::size_t line = 1;
    std::size_t column = 1;

    friend bool operator==(const Mark&, const Mark&) = default;
};

enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping };

// How a scalar was written; collections are Plain.
enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Entry {
    NodePtr key;
    NodePtr value;
};

struct Node {
    Kind kind = Kind::Null;
    ScalarStyle style = ScalarStyle::Plain;
    // Scalars: the content as read, escapes applied (so "5" for both 5 and '5', "" for an empty
    // value). Empty for collections.
    std::string text;
    // The tag with its handle expanded as libyaml does: !!str reads "tag:yaml.org,2002:str", a
    // local !x stays "!x", the non-specific ! stays "!". display_tag gives the short form back.
    std::optional<std::string> tag;
    Mark mark;
    // The resolved value of a Bool, Int or Float scalar; the others leave these at zero.
    bool boolean = false;
    std::int64_t integer = 0;
    double real = 0.0;
    std::vector<NodePtr> items;  // Sequence
    std::vector<Entry> entries;  // Mapping, in document order

    bool is_scalar() const noexcept { return kind != Kind::Sequence && kind != Kind::Mapping; }
    bool is_number() const noexcept { return kind == Kind::Int || kind == Kind::Float; }
    bool is_string() const noexcept { return kind == Kind::String; }

    // The value of the last entry whose key is a string (tags looked through) equal to key, so
    // that a repeated key reads as its later value; nullptr when there is none or this is no
    // mapping.
    const Node* find(std::string_view key) const noexcept;
};

// The first key of a document that repeats an earlier key of the same mapping, in text order.
// Keys are the same when they have the same kind, tag and value as their debug texts show it
// (1 and 0x1 are one key, 1 and 1.0 are two, 'a' and a are one, !x a and a are two).
struct RepeatedKey {
    std::string key;  // as a mapping's debug text writes keys: "a", 5, true, Null, Sequence [..]
    Mark mark;        // where the repeated key stands
};

struct Document {
    NodePtr root;  // never null
    std::optional<RepeatedKey> repeated_key;
};

// A text that is not YAML, or that breaks one of the limits above. what() is the whole message,
// position included ("... at line 3 column 5"); callers frame it ("Invalid YAML: {}").
class Error : public std::runtime_error {
public:
    Error(const std::string& message, std::optional<Mark> mark) : std::runtime_error(message), mark_(mark) {}

    // Where the problem stands, when it stands somewhere.
    const std::optional<Mark>& mark() const noexcept { return mark_; }

private:
    std::optional<Mark> mark_;
};

// Every document of the stream, in order; an empty text, or one holding only comments, has none.
// Throws Error; std::bad_alloc when memory runs out.
std::vector<Document> parse_stream(std::string_view text);

// The one document of a text. A text without a document reads as a lone empty (null) scalar at
// line 1 column 1; a second document is an Error that names where it starts.
Document parse_document(std::string_view text);

// --- Debug texts --------------------------------------------------------------------------

// Text in double quotes; backslash escapes for " and \, \n \r \t \0 by their letters, other
// control characters (C0, DEL, and C1 in UTF-8) as \u{..} in lowercase hex without leading zeros.
std::string quoted(std::string_view text);

// The short written form of a stored tag: !!str for the core tags, !x for local tags, !<uri>
// for any other global tag.
std::string display_tag(std::string_view tag);

// The number as YAML writes it: ints in decimal, floats in the shortest form that reads back
// (with ".0" when it would look like an int), .inf, -.inf and .nan. Precondition: is_number().
std::string number_text(const Node& node);

// Null, Bool(true), Number(5), String("x"), Sequence [..], Mapping {"k": v, 5: v, Null: v},
// TaggedValue { tag: !x, value: .. }. Recursion is bounded by kMaxDepth.
std::string debug_text(const Node& node);

}  // namespace zelvo::yaml
