// The YAML reader: libyaml's events folded into shared, immutable nodes with an explicit stack.
//
// Each open collection is a frame on the builder's own stack; a finished node is attached to the
// frame below it (or becomes the document's root) together with what the limits need to know of
// it: how many collection levels it holds, how many nodes it stands for with its aliases
// expanded, and a structural fingerprint by which a mapping finds repeated keys without walking
// them. An anchor keeps those figures with its node, so an alias costs O(1) however large its
// node is. Nothing here recurses over input depth except the bounded walks at the end (debug
// text and key equality), and the libyaml parser is a state machine with its own heap stacks.
#include "yaml/yaml_tree.hpp"

#include "base/log_text.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace zelvo::yaml {
namespace {

// --- libyaml handles -----------------------------------------------------------------------

class LibyamlParser {
public:
    explicit LibyamlParser(std::string_view text) {
        if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        // Our texts are always UTF-8: no guessing from a byte-order mark.
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~LibyamlParser() { yaml_parser_delete(&parser_); }
    LibyamlParser(const LibyamlParser&) = delete;
    LibyamlParser& operator=(const LibyamlParser&) = delete;

    yaml_parser_t* get() noexcept { return &parser_; }

private:
    yaml_parser_t parser_{};
};

class LibyamlEvent {
public:
    LibyamlEvent() = default;
    ~LibyamlEvent() { yaml_event_delete(&event_); }
    LibyamlEvent(const LibyamlEvent&) = delete;
    LibyamlEvent& operator=(const LibyamlEvent&) = delete;

    yaml_event_t* get() noexcept { return &event_; }
    const yaml_event_t& operator*() const noexcept { return event_; }
    const yaml_event_t* operator->() const noexcept { return &event_; }

private:
    yaml_event_t event_{};  // all zero: yaml_event_delete of a never-filled event is a no-op
};

Mark mark_of(const yaml_mark_t& mark) noexcept { return Mark{.line = mark.line + 1, .column = mark.column + 1}; }

std::string at_text(const Mark& mark) {
    return "at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
}

std::optional<std::string> text_of(const yaml_char_t* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text));
}

// --- Errors --------------------------------------------------------------------------------

[[noreturn]] void fail_at(const std::string& message, const Mark& mark) { throw Error(message + " " + at_text(mark), mark); }

std::string hex_text(int value) {
    char buffer[16] = "0x";
    const auto result = std::to_chars(buffer + 2, buffer + sizeof buffer, static_cast<unsigned>(value), 16);
    return std::string(buffer, result.ptr);
}

bool is_continuation_byte(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// libyaml reports reader problems by byte offset only; the position is counted here the way its
// scanner counts: lines broken by \n, \r\n or \r, columns in characters.
Mark mark_at_offset(std::string_view text, std::size_t offset) noexcept {
    Mark mark;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || (byte == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
            ++mark.line;
            mark.column = 1;
        } else if (byte != '\r' && !is_continuation_byte(byte)) {
            ++mark.column;
        }
    }
    return mark;
}

[[noreturn]] void fail_from_libyaml(const yaml_parser_t& parser, std::string_view text) {
    if (parser.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    const std::string problem = parser.problem != nullptr ? parser.problem : "unreadable YAML";
    if (parser.error == YAML_READER_ERROR) {
        std::string message = problem;
        if (parser.problem_value != -1) message += " (byte or character " + hex_text(parser.problem_value) + ")";
        fail_at(message, mark_at_offset(text, parser.problem_offset));
    }
    const Mark mark = mark_of(parser.problem_mark);
    std::string message = problem + " " + at_text(mark);
    if (parser.context != nullptr) message += std::string(", ") + parser.context + " " + at_text(mark_of(parser.context_mark));
    throw Error(message, mark);
}

// --- Core-schema resolution ----------------------------------------------------------------

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool is_null_text(std::string_view text) noexcept {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> bool_of(std::string_view text) noexcept {
    if (text == "true" || text == "True" || text == "TRUE") return true;
    if (text == "false" || text == "False" || text == "FALSE") return false;
    return std::nullopt;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int digit_value(char c, int base) noexcept {
    int value = 99;
    if (is_digit(c))
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value < base ? value : -1;
}

// Drops a leading + or -; true for -.
bool take_sign(std::string_view& text) noexcept {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    return negative;
}

void set_float(Node& node, double value) noexcept {
    node.kind = Kind::Float;
    node.real = value;
}

// 0o[0-7]+, 0x[0-9a-fA-F]+ or [-+]?[0-9]+: only the decimal form takes a sign, so -0x1F is text.
// An int too wide for 64 bits reads as the nearest float: it still is a number, and no reader
// here needs more than its text.
bool resolve_int(std::string_view text, Node& node) {
    int base = 10;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
        base = text[1] == 'o' ? 8 : 16;
        text.remove_prefix(2);
    }
    const bool negative = base == 10 && take_sign(text);
    if (text.empty()) return false;
    std::uint64_t magnitude = 0;
    double approximate = 0.0;
    bool wide = false;
    for (const char c : text) {
        const int digit = digit_value(c, base);
        if (digit < 0) return false;
        wide = wide || magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base;
        magnitude = magnitude * base + digit;
        approximate = approximate * base + digit;
    }
    constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
    if (wide || magnitude > kMaxPositive + (negative ? 1 : 0)) {
        // Decimal digits read exactly by the library; the other bases are powers of two.
        if (base == 10) std::from_chars(text.data(), text.data() + text.size(), approximate);
        set_float(node, negative ? -approximate : approximate);
        return true;
    }
    node.kind = Kind::Int;
    node.integer = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

std::size_t count_digits(std::string_view text, std::size_t& pos) noexcept {
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    return pos - start;
}

// Whether a decimal text that the library found out of range is too large (rather than too
// small) for a double: the power of ten of its first significant digit decides.
bool overflows(std::string_view mantissa, long long exponent) noexcept {
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) return false;
    const long long lead = first < point ? static_cast<long long>(point - first) : -static_cast<long long>(first - point - 1);
    return lead + exponent > 0;
}

// [-+]? (\.[0-9]+ | [0-9]+(\.[0-9]*)?) ([eE][-+]?[0-9]+)?, and the .inf and .nan spellings.
bool resolve_float(std::string_view text, Node& node) {
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
        set_float(node, std::numeric_limits<double>::quiet_NaN());
        return true;
    }
    const bool negative = take_sign(text);
    if (text == ".inf" || text == ".Inf" || text == ".INF") {
        set_float(node, negative ? -HUGE_VAL : HUGE_VAL);
        return true;
    }
    std::size_t pos = 0;
    std::size_t digits = count_digits(text, pos);
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        digits += count_digits(text, pos);
    }
    if (digits == 0) return false;
    const std::size_t mantissa_end = pos;
    long long exponent = 0;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        std::string_view rest = text.substr(pos);
        const bool exponent_negative = take_sign(rest);
        pos = text.size() - rest.size();
        const std::size_t exponent_start = pos;
        if (count_digits(text, pos) == 0) return false;
        for (std::size_t i = exponent_start; i < pos; ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1000000LL);
        if (exponent_negative) exponent = -exponent;
    }
    if (pos != text.size()) return false;
    double value = 0.0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status == std::errc::result_out_of_range) {
        value = overflows(text.substr(0, mantissa_end), exponent) ? HUGE_VAL : 0.0;
    } else if (status != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    set_float(node, negative ? -value : value);
    return true;
}

void resolve_plain(Node& node) {
    if (is_null_text(node.text)) {
        node.kind = Kind::Null;
    } else if (const auto value = bool_of(node.text)) {
        node.kind = Kind::Bool;
        node.boolean = *value;
    } else if (!resolve_int(node.text, node) && !resolve_float(node.text, node)) {
        node.kind = Kind::String;
    }
}

// The core tags that decide a node's kind; other yaml.org tags (!!binary, !!set, ...) are
// carried like local ones.
std::optional<std::string_view> core_tag_name(const std::optional<std::string>& tag) {
    static constexpr std::string_view kNames[] = {"str", "null", "bool", "int", "float", "seq", "map"};
    if (!tag || !std::string_view(*tag).starts_with(kCoreTagPrefix)) return std::nullopt;
    const std::string_view name = std::string_view(*tag).substr(kCoreTagPrefix.size());
    for (const auto known : kNames) {
        if (name == known) return known;
    }
    return std::nullopt;
}

[[noreturn]] void fail_tag(const Node& node, std::string_view what) {
    fail_at("the tag " + display_tag(*node.tag) + " does not fit " + std::string(what), node.mark);
}

[[noreturn]] void fail_misfit(const Node& scalar) { fail_tag(scalar, "the scalar " + quoted(scalar.text)); }

// A core tag chooses the kind and the text must fit it, whatever the style; the non-specific !
// makes a string; any other tag leaves the plain/quoted rule in force.
void resolve_scalar(Node& node) {
    const auto core = core_tag_name(node.tag);
    if (!core) {
        if (node.style == ScalarStyle::Plain && node.tag.value_or("") != "!")
            resolve_plain(node);
        else
            node.kind = Kind::String;
        return;
    }
    if (*core == "str") {
        node.kind = Kind::String;
    } else if (*core == "null") {
        if (!is_null_text(node.text)) fail_misfit(node);
        node.kind = Kind::Null;
    } else if (*core == "bool") {
        const auto value = bool_of(node.text);
        if (!value) fail_misfit(node);
        node.kind = Kind::Bool;
        node.boolean = *value;
    } else if (*core == "int") {
        if (!resolve_int(node.text, node)) fail_misfit(node);
    } else if (*core == "float") {
        // An int text keeps its sign as a float, zero included: !!float -0 is -0.0.
        if (resolve_int(node.text, node)) {
            const double value = node.kind == Kind::Int ? double(node.integer) : node.real;
            set_float(node, std::copysign(value, node.text.starts_with('-') ? -1.0 : 1.0));
        } else if (!resolve_float(node.text, node)) {
            fail_misfit(node);
        }
        node.integer = 0;
    } else {
        fail_tag(node, "a scalar");
    }
}

void check_collection_tag(const Node& node) {
    const auto core = core_tag_name(node.tag);
    const std::string_view fitting = node.kind == Kind::Sequence ? "seq" : "map";
    if (core && *core != fitting) fail_tag(node, node.kind == Kind::Sequence ? "a sequence" : "a mapping");
}

ScalarStyle style_of(yaml_scalar_style_t style) noexcept {
    switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
        return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
        return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
        return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
        return ScalarStyle::Folded;
    default:
        return ScalarStyle::Plain;
    }
}

void append_key(std::string& out, const Node& key);

// --- Key identity --------------------------------------------------------------------------

std::uint64_t mix(std::uint64_t seed, std::uint64_t value) noexcept {
    seed ^= value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
    return seed * 0xFF51AFD7ED558CCDULL;
}

std::uint64_t hash_text(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

// Equal for nodes that same_value calls equal: floats go by their written form, so -0.0 and 0.0
// differ while every .nan is the same key.
std::uint64_t scalar_fingerprint(const Node& node) {
    std::uint64_t print = mix(static_cast<std::uint64_t>(node.kind), node.tag ? hash_text(*node.tag) : 1);
    switch (node.kind) {
    case Kind::Bool:
        return mix(print, node.boolean);
    case Kind::Int:
        return mix(print, static_cast<std::uint64_t>(node.integer));
    case Kind::Float:
        return mix(print, hash_text(number_text(node)));
    case Kind::String:
        return mix(print, hash_text(node.text));
    default:
        return print;
    }
}

bool same_value(const Node& a, const Node& b);

bool same_items(const Node& a, const Node& b) {
    if (a.items.size() != b.items.size() || a.entries.size() != b.entries.size()) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same_value(*a.items[i], *b.items[i])) return false;
    }
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        if (!same_value(*a.entries[i].key, *b.entries[i].key) || !same_value(*a.entries[i].value, *b.entries[i].value)) {
            return false;
        }
    }
    return true;
}

// Recursion bounded by kMaxDepth; shared subtrees compare equal at once.
bool same_value(const Node& a, const Node& b) {
    if (&a == &b) return true;
    if (a.kind != b.kind || a.tag != b.tag) return false;
    switch (a.kind) {
    case Kind::Null:
        return true;
    case Kind::Bool:
        return a.boolean == b.boolean;
    case Kind::Int:
        return a.integer == b.integer;
    case Kind::Float:
        return number_text(a) == number_text(b);
    case Kind::String:
        return a.text == b.text;
    default:
        return same_items(a, b);
    }
}

// --- The builder ---------------------------------------------------------------------------

// A finished node with the figures its parent and its anchor need.
struct Built {
    NodePtr node;
    std::size_t levels = 0;    // collection levels inside, itself included
    std::size_t expanded = 1;  // nodes it stands for with its aliases expanded
    std::size_t bytes = 0;     // scalar text it stands for with its aliases expanded
    std::uint64_t fingerprint = 0;
};

struct Anchor {
    Built built;           // node is null while the anchored collection is still open
    std::uint64_t serial;  // which declaration of the name this is
};

struct Frame {
    std::shared_ptr<Node> node;
    std::optional<std::pair<std::string, std::uint64_t>> anchor;
    std::size_t child_levels = 0;
    std::size_t expanded = 1;
    std::size_t bytes = 0;
    std::uint64_t fingerprint = 0;
    std::optional<Built> pending_key;
    std::unordered_multimap<std::uint64_t, NodePtr> keys;
};

class Builder {
public:
    Builder(std::string_view text, std::size_t max_documents) : text_(text), max_documents_(max_documents) {}

    std::vector<Document> run() {
        LibyamlParser parser(text_);
        for (bool done = false; !done;) {
            LibyamlEvent event;
            if (!yaml_parser_parse(parser.get(), event.get())) fail_from_libyaml(*parser.get(), text_);
            done = handle(*event);
        }
        return std::move(documents_);
    }

private:
    bool handle(const yaml_event_t& event) {
        const Mark at = mark_of(event.start_mark);
        switch (event.type) {
        case YAML_STREAM_END_EVENT:
            return true;
        case YAML_DOCUMENT_START_EVENT:
            start_document(at);
            break;
        case YAML_DOCUMENT_END_EVENT:
            documents_.push_back(std::move(document_));
            break;
        case YAML_ALIAS_EVENT:
            alias(text_of(event.data.alias.anchor).value_or(""), at);
            break;
        case YAML_SCALAR_EVENT:
            scalar(event, at);
            break;
        case YAML_SEQUENCE_START_EVENT:
            open(Kind::Sequence, event.data.sequence_start.anchor, event.data.sequence_start.tag, at);
            break;
        case YAML_MAPPING_START_EVENT:
            open(Kind::Mapping, event.data.mapping_start.anchor, event.data.mapping_start.tag, at);
            break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
            close();
            break;
        default:
            break;
        }
        return false;
    }

    void start_document(const Mark& at) {
        if (documents_.size() >= max_documents_) {
            fail_at("the text holds more than one document; the second starts", at);
        }
        document_ = Document{};
        anchors_.clear();  // anchors belong to their document
    }

    void scalar(const yaml_event_t& event, const Mark& at) {
        const auto& data = event.data.scalar;
        auto node = std::make_shared<Node>();
        node->text.assign(reinterpret_cast<const char*>(data.value), data.length);
        node->style = style_of(data.style);
        node->tag = text_of(data.tag);
        node->mark = at;
        resolve_scalar(*node);
        Built built{.bytes = node->text.size(), .fingerprint = scalar_fingerprint(*node)};
        built.node = std::move(node);
        if (auto anchor = text_of(data.anchor)) anchors_[*anchor] = Anchor{.built = built, .serial = ++serial_};
        attach(std::move(built), at);
    }

    void open(Kind kind, const yaml_char_t* anchor, const yaml_char_t* tag, const Mark& at) {
        if (frames_.size() >= kMaxDepth) fail_at("more than " + std::to_string(kMaxDepth) + " nested collections", at);
        Frame frame{.node = std::make_shared<Node>()};
        frame.node->kind = kind;
        frame.node->tag = text_of(tag);
        frame.node->mark = at;
        check_collection_tag(*frame.node);
        if (auto name = text_of(anchor)) {
            // Registered now, still open, so that an alias inside it is seen as the cycle it is.
            frame.anchor.emplace(*name, ++serial_);
            anchors_[*name] = Anchor{.serial = serial_};
        }
        frames_.push_back(std::move(frame));
    }

    void close() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        const Mark at = frame.node->mark;
        Built built{.levels = frame.child_levels + 1,
                    .expanded = frame.expanded,
                    .bytes = frame.bytes,
                    .fingerprint = mix(mix(frame.fingerprint, static_cast<std::uint64_t>(frame.node->kind)),
                                       frame.node->tag ? hash_text(*frame.node->tag) : 1)};
        built.node = std::move(frame.node);
        if (frame.anchor) {
            // Unless the name was declared again inside: then that later declaration holds.
            const auto found = anchors_.find(frame.anchor->first);
            if (found != anchors_.end() && found->second.serial == frame.anchor->second) found->second.built = built;
        }
        attach(std::move(built), at);
    }

    void alias(const std::string& name, const Mark& at) {
        const auto found = anchors_.find(name);
        if (found == anchors_.end()) fail_at("the alias *" + name + " names no anchor", at);
        const Built& built = found->second.built;
        if (!built.node) fail_at("the alias *" + name + " lies inside its own anchor", at);
        if (frames_.size() + built.levels > kMaxDepth) {
            fail_at("the alias *" + name + " nests more than " + std::to_string(kMaxDepth) + " collections", at);
        }
        alias_nodes_ += built.expanded;
        if (alias_nodes_ > kMaxAliasNodes) {
            fail_at("aliases expand to more than " + std::to_string(kMaxAliasNodes) + " nodes", at);
        }
        alias_bytes_ += built.bytes;
        if (alias_bytes_ > kMaxAliasBytes) {
            fail_at("aliases expand to more than " + std::to_string(kMaxAliasBytes) + " bytes of text", at);
        }
        attach(built, at);
    }

    void attach(Built built, const Mark& at) {
        if (frames_.empty()) {
            document_.root = std::move(built.node);
            return;
        }
        Frame& frame = frames_.back();
        frame.child_levels = std::max(frame.child_levels, built.levels);
        frame.expanded += built.expanded;
        frame.bytes += built.bytes;
        frame.fingerprint = mix(frame.fingerprint, built.fingerprint);
        if (frame.node->kind == Kind::Sequence) {
            frame.node->items.push_back(std::move(built.node));
        } else if (!frame.pending_key) {
            note_key(frame, built, at);
            frame.pending_key = std::move(built);
        } else {
            frame.node->entries.push_back(Entry{.key = std::move(frame.pending_key->node), .value = std::move(built.node)});
            frame.pending_key.reset();
        }
    }

    // Only the document's first repeated key is reported, so the search stops once it is found.
    void note_key(Frame& frame, const Built& key, const Mark& at) {
        if (document_.repeated_key) return;
        const auto [first, last] = frame.keys.equal_range(key.fingerprint);
        for (auto it = first; it != last; ++it) {
            if (same_value(*it->second, *key.node)) {
                std::string text;
                append_key(text, *key.node);
                document_.repeated_key = RepeatedKey{.key = std::move(text), .mark = at};
                frame.keys.clear();
                return;
            }
        }
        frame.keys.emplace(key.fingerprint, key.node);
    }

    std::string_view text_;
    std::size_t max_documents_;
    std::vector<Document> documents_;
    Document document_;
    std::vector<Frame> frames_;
    std::map<std::string, Anchor, std::less<>> anchors_;
    std::uint64_t serial_ = 0;
    std::size_t alias_nodes_ = 0;
    std::size_t alias_bytes_ = 0;
};

// --- Debug text ----------------------------------------------------------------------------

void append_debug(std::string& out, const Node& node);

void append_key(std::string& out, const Node& key) {
    if (key.tag || !(key.is_string() || key.is_number() || key.kind == Kind::Bool)) {
        append_debug(out, key);
    } else if (key.is_string()) {
        out += quoted(key.text);
    } else if (key.kind == Kind::Bool) {
        out += key.boolean ? "true" : "false";
    } else {
        out += number_text(key);
    }
}

void append_untagged(std::string& out, const Node& node) {
    switch (node.kind) {
    case Kind::Null:
        out += "Null";
        break;
    case Kind::Bool:
        out += node.boolean ? "Bool(true)" : "Bool(false)";
        break;
    case Kind::Int:
    case Kind::Float:
        out += "Number(" + number_text(node) + ")";
        break;
    case Kind::String:
        out += "String(" + quoted(node.text) + ")";
        break;
    case Kind::Sequence:
        out += "Sequence [";
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            if (i > 0) out += ", ";
            append_debug(out, *node.items[i]);
        }
        out += "]";
        break;
    case Kind::Mapping:
        out += "Mapping {";
        for (std::size_t i = 0; i < node.entries.size(); ++i) {
            if (i > 0) out += ", ";
            append_key(out, *node.entries[i].key);
            out += ": ";
            append_debug(out, *node.entries[i].value);
        }
        out += "}";
        break;
    }
}

void append_debug(std::string& out, const Node& node) {
    if (!node.tag) {
        append_untagged(out, node);
        return;
    }
    out += "TaggedValue { tag: " + display_tag(*node.tag) + ", value: ";
    append_untagged(out, node);
    out += " }";
}

}  // namespace

// --- Public interface ----------------------------------------------------------------------

const Node* Node::find(std::string_view key) const noexcept {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->key->is_string() && it->key->text == key) return it->value.get();
    }
    return nullptr;
}

std::vector<Document> parse_stream(std::string_view text) { return Builder(text, std::numeric_limits<std::size_t>::max()).run(); }

Document parse_document(std::string_view text) {
    std::vector<Document> documents = Builder(text, 1).run();
    if (!documents.empty()) return std::move(documents.front());
    return Document{.root = std::make_shared<const Node>()};
}

std::string quoted(std::string_view text) { return debug_quoted(text, C1Controls::escaped); }

std::string display_tag(std::string_view tag) {
    if (tag.starts_with(kCoreTagPrefix)) return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
    if (tag.starts_with("!")) return std::string(tag);
    return "!<" + std::string(tag) + ">";
}

std::string number_text(const Node& node) {
    if (node.kind == Kind::Int) return std::to_string(node.integer);
    if (std::isnan(node.real)) return ".nan";
    if (std::isinf(node.real)) return node.real < 0 ? "-.inf" : ".inf";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, node.real);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string debug_text(const Node& node) {
    std::string out;
    append_debug(out, node);
    return out;
}

}  // namespace zelvo::yaml
