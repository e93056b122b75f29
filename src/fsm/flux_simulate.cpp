// Simulation of graph and list documents.
#include "fsm/flux_simulate.hpp"

#include "fsm/flux_run.hpp"

#include <variant>

namespace zelvo {
namespace {

using yaml::Kind;
using yaml::Node;

// ---- branch keys ----------------------------------------------------------------------------

// Unicode's White_Space property.
bool is_white_space(char32_t code) noexcept {
    return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
           (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F ||
           code == 0x3000;
}

struct CodePoint {
    char32_t code;
    std::size_t length;
};

// The UTF-8 sequence that starts at text[at]. YAML texts are valid UTF-8; anything else reads as
// a one-byte sequence of no white space, so a trim stops there.
CodePoint code_point_at(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    return {code, length};
}

std::string_view trim_white_space(std::string_view text) noexcept {
    while (!text.empty()) {
        const CodePoint first = code_point_at(text, 0);
        if (!is_white_space(first.code)) break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const CodePoint last = code_point_at(text, start);
        if (start + last.length != text.size() || !is_white_space(last.code)) break;
        text.remove_suffix(last.length);
    }
    return text;
}

// 'x' -> x and "x" -> x, only when the opening quote closes at the very end.
std::string_view without_wrapping_quotes(std::string_view text) noexcept {
    if (text.size() < 2) return text;
    const char quote = text.front();
    if ((quote != '\'' && quote != '"') || text.back() != quote) return text;
    const std::string_view inner = text.substr(1, text.size() - 2);
    return inner.find(quote) == std::string_view::npos ? inner : text;
}

// ---- graph mode -----------------------------------------------------------------------------

// The target of the first branch taken, or nullptr when none is. Each entry is checked as it is
// reached; those after the one taken are neither checked nor evaluated.
const Node* branch_taken(const Node& branches, const ConditionTest& test) {
    for (const yaml::Entry& entry : branches.entries) {
        if (!entry.key->is_string()) throw SimulationError("Condition key must be string");
        if (!entry.value->is_string()) throw SimulationError("Target must be string");
        if (entry.key->text == "else") return entry.value.get();
        if (std::optional<std::string> condition = branch_condition(entry.key->text)) {
            if (test(*condition)) return entry.value.get();
        }
    }
    return nullptr;
}

// The name of the node after `node`, or nullopt where the walk ends.
std::optional<std::string> next_name(const Node& node, const ConditionTest& test) {
    const Node* next = node.find("next");
    if (next == nullptr) return std::nullopt;
    if (next->is_string()) return next->text;
    if (next->kind != Kind::Mapping) return std::nullopt;
    const Node* target = branch_taken(*next, test);
    if (target == nullptr) return std::nullopt;
    return target->text;
}

// ---- list mode ------------------------------------------------------------------------------

void collect_process_names(const FluxSteps& steps, std::vector<std::string>& names) {
    for (const FluxStep& step : steps) {
        if (const auto* process = std::get_if<FluxStep::Process>(&step.form))
            names.push_back(process->name);
        else if (const auto* run = std::get_if<FluxStep::Run>(&step.form))
            collect_process_names(run->steps, names);
    }
}

}  // namespace

std::optional<std::string> branch_condition(std::string_view key) {
    constexpr std::string_view prefix = "if ";
    if (key.substr(0, prefix.size()) != prefix) return std::nullopt;
    return std::string(without_wrapping_quotes(trim_white_space(key.substr(prefix.size()))));
}

bool is_graph_document(const yaml::Node& root) noexcept { return root.find("nodes") != nullptr; }

std::vector<std::string> simulate_graph(const yaml::Node& root, const ConditionTest& test, std::uint32_t max_visits) {
    const Node* nodes = root.find("nodes");
    const Node* start = nodes != nullptr ? nodes->find("start") : nullptr;
    if (start == nullptr) throw SimulationError("Missing 'start' node");
    if (!start->is_string()) throw SimulationError("Start node must be string");
    OperationCounter visits(max_visits);
    std::vector<std::string> path;
    std::optional<std::string> current = start->text;
    while (current) {
        visits.count_one();
        path.push_back(std::move(*current));
        const Node* node = nodes->find(path.back());
        current = node != nullptr ? next_name(*node, test) : std::nullopt;
    }
    return path;
}

std::vector<std::string> simulate_steps(const FluxSteps& steps) {
    std::vector<std::string> names;
    collect_process_names(steps, names);
    return names;
}

}  // namespace zelvo
