// Fuzzes the YAML reader and the flux step parser that reads a workflow from its tree.
//
// The input is one YAML text. yaml::Error is the reader's only failure, FluxParseError the flux
// parser's; anything else escaping is a crash. On what they return:
//   - every tree is well formed: scalars without children, collections without text, marks from
//     1, no cycle, no more than kMaxDepth nested collections with aliases brought in, and plain
//     decimal numbers resolved to what the C library reads from the same text;
//   - a document reports a repeated key exactly when one of its mappings holds two keys with the
//     same debug text (keys carrying tags aside, whose short forms may coincide);
//   - parse_document agrees with parse_stream: no document reads as a lone null, one document
//     is the same tree, two are an error, and a stream that fails fails as a document too;
//   - the flux steps mirror the "steps" items one for one, with one warning per empty block.
#include "fsm/flux.hpp"
#include "yaml/yaml_tree.hpp"

#include "fuzz_check.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using zelvo::FluxStep;
using zelvo::FluxSteps;
using zelvo::fuzz::expect;
using zelvo::yaml::Kind;
using zelvo::yaml::Node;

void check_mark(const zelvo::yaml::Mark& mark, std::string_view what) {
    expect(mark.line >= 1 && mark.column >= 1, what, std::to_string(mark.line) + ":" + std::to_string(mark.column));
}

// --- One node ---------------------------------------------------------------------------

bool only_chars(std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

void check_number(const Node& node) {
    if (node.kind == Kind::Int && only_chars(node.text, "+-0123456789")) {
        std::string_view digits = node.text;
        if (digits.front() == '+') digits.remove_prefix(1);
        std::int64_t value = 0;
        const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        expect(status == std::errc() && end == digits.data() + digits.size() && value == node.integer,
               "a decimal int resolves to its value", node.text);
    }
    if (node.kind == Kind::Float && only_chars(node.text, "+-0123456789.eE")) {
        char* end = nullptr;
        const double value = std::strtod(node.text.c_str(), &end);
        expect(
            end == node.text.c_str() + node.text.size() && value == node.real && std::signbit(value) == std::signbit(node.real),
            "a decimal float resolves to what strtod reads", node.text + " gave " + zelvo::yaml::number_text(node));
    }
    if (node.is_number()) expect(!zelvo::yaml::number_text(node).empty(), "number_text writes something");
}

void check_shape(const Node& node) {
    check_mark(node.mark, "a node's mark counts from 1");
    if (node.is_scalar()) {
        expect(node.items.empty() && node.entries.empty(), "a scalar has no children", node.text);
        check_number(node);
        return;
    }
    expect(node.text.empty() && node.style == zelvo::yaml::ScalarStyle::Plain, "a collection has no text or style");
    if (node.kind == Kind::Sequence) expect(node.entries.empty(), "a sequence has no entries");
    if (node.kind == Kind::Mapping) expect(node.items.empty(), "a mapping has no items");
    for (const auto& item : node.items) expect(item != nullptr, "a sequence item is a node");
    for (const auto& entry : node.entries)
        expect(entry.key != nullptr && entry.value != nullptr, "an entry has a key and a value");
}

// Whether two keys of the mapping have the same debug text; nothing when a key with a tag makes
// the question moot.
std::optional<bool> has_equal_keys(const Node& mapping) {
    std::unordered_set<std::string> texts;
    bool repeated = false;
    for (const auto& entry : mapping.entries) {
        const std::string text = zelvo::yaml::debug_text(*entry.key);
        if (text.find("TaggedValue") != std::string::npos) return std::nullopt;
        repeated = !texts.insert(text).second || repeated;
    }
    return repeated;
}

// --- The whole tree ---------------------------------------------------------------------

struct TreeFacts {
    std::size_t height = 0;        // nested collections, aliases brought in
    bool equal_keys = false;       // some mapping has two keys with one debug text
    bool equal_keys_known = true;  // no mapping left the question open
};

std::vector<const Node*> children_of(const Node& node) {
    std::vector<const Node*> children;
    for (const auto& item : node.items) children.push_back(item.get());
    for (const auto& entry : node.entries) {
        children.push_back(entry.key.get());
        children.push_back(entry.value.get());
    }
    return children;
}

// A depth-first walk over the distinct nodes, with a stack of its own: the tree is only
// supposed to be shallow, and a cycle must show as a broken property, not as a stack overflow.
TreeFacts walk(const Node& root) {
    enum class State { Open, Done };
    std::unordered_map<const Node*, State> states;
    std::unordered_map<const Node*, std::size_t> heights;
    TreeFacts facts;
    std::vector<std::pair<const Node*, bool>> stack = {{&root, false}};
    while (!stack.empty()) {
        const auto [node, children_done] = stack.back();
        stack.pop_back();
        if (children_done) {
            std::size_t height = 0;
            for (const Node* child : children_of(*node)) height = std::max(height, heights[child]);
            heights[node] = node->is_scalar() ? 0 : height + 1;
            states[node] = State::Done;
            continue;
        }
        const auto found = states.find(node);
        if (found != states.end()) {
            expect(found->second == State::Done, "the tree has no cycle");
            continue;
        }
        states[node] = State::Open;
        check_shape(*node);
        if (node->kind == Kind::Mapping) {
            const std::optional<bool> equal = has_equal_keys(*node);
            facts.equal_keys = facts.equal_keys || equal.value_or(false);
            facts.equal_keys_known = facts.equal_keys_known && equal.has_value();
        }
        stack.push_back({node, true});
        for (const Node* child : children_of(*node)) stack.push_back({child, false});
    }
    facts.height = heights[&root];
    return facts;
}

void check_document(const zelvo::yaml::Document& document) {
    expect(document.root != nullptr, "a document has a root");
    const TreeFacts facts = walk(*document.root);
    expect(facts.height <= zelvo::yaml::kMaxDepth, "nesting stays within kMaxDepth", std::to_string(facts.height));
    if (document.repeated_key) {
        check_mark(document.repeated_key->mark, "a repeated key's mark counts from 1");
        expect(facts.equal_keys || !facts.equal_keys_known, "a reported repeat is a real one", document.repeated_key->key);
    } else if (facts.equal_keys_known) {
        expect(!facts.equal_keys, "a mapping with two equal keys reports a repeat");
    }
}

// Node by node, with a stack of its own; a pair already compared is not compared again, so
// aliases cost what they cost in the text, not what they expand to.
bool same_tree(const Node& a, const Node& b) {
    std::set<std::pair<const Node*, const Node*>> compared;
    std::vector<std::pair<const Node*, const Node*>> stack = {{&a, &b}};
    while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        if (!compared.insert({x, y}).second) continue;
        if (x->kind != y->kind || x->style != y->style || x->text != y->text || x->tag != y->tag || !(x->mark == y->mark) ||
            x->boolean != y->boolean || x->integer != y->integer ||
            std::bit_cast<std::uint64_t>(x->real) != std::bit_cast<std::uint64_t>(y->real) ||
            x->items.size() != y->items.size() || x->entries.size() != y->entries.size()) {
            return false;
        }
        for (std::size_t i = 0; i < x->items.size(); ++i) stack.push_back({x->items[i].get(), y->items[i].get()});
        for (std::size_t i = 0; i < x->entries.size(); ++i) {
            stack.push_back({x->entries[i].key.get(), y->entries[i].key.get()});
            stack.push_back({x->entries[i].value.get(), y->entries[i].value.get()});
        }
    }
    return true;
}

bool same_document(const zelvo::yaml::Document& a, const zelvo::yaml::Document& b) {
    if (!same_tree(*a.root, *b.root)) return false;
    if (a.repeated_key.has_value() != b.repeated_key.has_value()) return false;
    return !a.repeated_key || (a.repeated_key->key == b.repeated_key->key && a.repeated_key->mark == b.repeated_key->mark);
}

void check_error(const zelvo::yaml::Error& error) {
    expect(std::string_view(error.what()).find(" at line ") != std::string_view::npos, "a YAML error says where", error.what());
    if (error.mark()) check_mark(*error.mark(), "an error's mark counts from 1");
}

// parse_document with what parse_stream found; nothing when the text is no YAML.
std::optional<zelvo::yaml::Document> read_document(std::string_view text) {
    std::optional<std::vector<zelvo::yaml::Document>> stream;
    try {
        stream = zelvo::yaml::parse_stream(text);
    } catch (const zelvo::yaml::Error& error) {
        check_error(error);
    }
    if (stream) {
        for (const auto& document : *stream) check_document(document);
    }
    try {
        zelvo::yaml::Document document = zelvo::yaml::parse_document(text);
        expect(stream.has_value(), "a text that fails as a stream fails as a document");
        expect(stream->size() <= 1, "a text of two documents is no document");
        if (stream->empty()) {
            const Node& root = *document.root;
            expect(root.kind == Kind::Null && root.text.empty() && !root.tag && root.mark == zelvo::yaml::Mark{},
                   "a text without a document reads as a lone null at 1:1");
        } else {
            expect(same_document(document, stream->front()), "parse_document reads the stream's one document");
        }
        expect(!zelvo::yaml::debug_text(*document.root).empty(), "debug_text writes something");
        return document;
    } catch (const zelvo::yaml::Error& error) {
        check_error(error);
        expect(!stream || stream->size() > 1, "a text of one document reads as a document", error.what());
        return std::nullopt;
    }
}

// --- Flux steps -------------------------------------------------------------------------

const Node* sequence_at(const Node& mapping, std::string_view key) {
    const Node* value = mapping.find(key);
    return value != nullptr && value->kind == Kind::Sequence ? value : nullptr;
}

std::size_t check_block(const Node* block, const FluxSteps& steps);

// The step's debug text only when a check fails: written for every step of a deep tree it would
// cost the depth times the tree's size.
void expect_step(bool holds, std::string_view property, const FluxStep& step) {
    if (!holds) zelvo::fuzz::broken(property, zelvo::debug_text(step));
}

// Checks a parsed step against its item; returns the number of empty blocks it holds.
std::size_t check_step(const Node& item, const FluxStep& step) {
    if (item.is_string()) {
        const auto* process = std::get_if<FluxStep::Process>(&step.form);
        expect_step(process != nullptr && process->name == item.text, "a string item is a process of that name", step);
        return 0;
    }
    expect_step(item.kind == Kind::Mapping, "only strings and mappings are steps", step);
    if (const Node* name = item.find("process")) {
        const auto* process = std::get_if<FluxStep::Process>(&step.form);
        expect_step(process != nullptr && process->name == name->text, "a process mapping is a process of that name", step);
        return 0;
    }
    const Node* flux = item.find("flux");
    expect_step(flux != nullptr && flux->is_string(), "a control step has a flux text", step);
    const Node* condition = item.find("condition");
    const bool has_condition = condition != nullptr && condition->is_string();
    if (const auto* loop = std::get_if<FluxStep::While>(&step.form)) {
        expect_step(flux->text == "while" && has_condition && condition->text == loop->condition,
                    "a while step keeps its condition", step);
        const std::size_t inner = check_block(sequence_at(item, "do"), loop->do_steps);
        return inner + (loop->do_steps.empty() ? 1 : 0);
    }
    if (const auto* branch = std::get_if<FluxStep::If>(&step.form)) {
        expect_step(flux->text == "if" && has_condition && condition->text == branch->condition, "an if step keeps its condition",
                    step);
        const std::size_t inner = check_block(sequence_at(item, "then"), branch->then_steps) +
                                  check_block(sequence_at(item, "else"), branch->else_steps);
        return inner + (branch->then_steps.empty() && branch->else_steps.empty() ? 1 : 0);
    }
    const auto* run = std::get_if<FluxStep::Run>(&step.form);
    expect_step(run != nullptr && flux->text == "run", "a run step comes from flux: run", step);
    return check_block(sequence_at(item, "steps"), run->steps) + (run->steps.empty() ? 1 : 0);
}

// A block that is absent or no sequence reads as no steps.
std::size_t check_block(const Node* block, const FluxSteps& steps) {
    const std::size_t items = block != nullptr ? block->items.size() : 0;
    expect(items == steps.size(), "a block has one step per item",
           std::to_string(items) + " items, " + std::to_string(steps.size()) + " steps");
    std::size_t empty_blocks = 0;
    for (std::size_t i = 0; i < items; ++i) empty_blocks += check_step(*block->items[i], steps[i]);
    return empty_blocks;
}

bool is_warning(std::string_view line) {
    return line == "[FLUX-WARN] 'flux: while' has empty 'do' block. This may cause unexpected behavior." ||
           line == "[FLUX-WARN] 'flux: if' has empty 'then' and 'else' blocks." ||
           line == "[FLUX-WARN] 'flux: run' has empty 'steps' block.";
}

bool is_parse_error(std::string_view message) {
    static constexpr std::string_view kExact[] = {
        "'process' value must be a string",  "'flux' value must be a string",         "'flux: while' requires 'condition' field",
        "'flux: while' requires 'do' block", "'flux: if' requires 'condition' field", "'flux: run' requires 'steps' block",
    };
    static constexpr std::string_view kPrefixes[] = {"Invalid step type: expected string or mapping, got ",
                                                     "Unknown step format: ", "Unknown flux type: '"};
    for (const auto text : kExact) {
        if (message == text) return true;
    }
    for (const auto prefix : kPrefixes) {
        if (message.starts_with(prefix)) return true;
    }
    return false;
}

void check_flux(const Node& root) {
    try {
        const zelvo::FluxProgram program = zelvo::parse_workflow_steps(root);
        for (const auto& line : program.warnings) expect(is_warning(line), "a warning is one of the three lines", line);
        const Node* steps = root.kind == Kind::Mapping ? sequence_at(root, "steps") : nullptr;
        const std::size_t empty_blocks = check_block(steps, program.steps);
        expect(program.warnings.size() == empty_blocks, "one warning per empty block");
    } catch (const zelvo::FluxParseError& error) {
        expect(is_parse_error(error.what()), "a parse error is one of the listed texts", error.what());
        for (const auto& line : error.warnings()) expect(is_warning(line), "a warning is one of the three lines", line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto document = read_document(text)) check_flux(*document->root);
    return 0;
}
