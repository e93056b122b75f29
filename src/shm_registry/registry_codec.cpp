// The registry line codec: nlohmann-json does the JSON, this file decides what is a record.
//
// nlohmann keeps integers and floats apart and rejects trailing characters on its own, but it
// silently lets a repeated key overwrite the first one. Duplicates are caught with its parse
// callback, which reports every key of the outer object at depth 1. Only the five record keys
// are checked: other keys are ignored altogether, so they may repeat.
#include "shm_registry/registry_codec.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <optional>

namespace zelvo::shm {
namespace {

using Json = nlohmann::json;

// The written order, which is also the order of the array form.
constexpr std::array<std::string_view, 5> kKeys = {"name", "pid", "session", "size", "ts"};

std::optional<std::size_t> key_position(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (kKeys[i] == key) return i;
    }
    return std::nullopt;
}

SkippedLine skipped(SkipReason reason, std::string_view key = {}) {
    return SkippedLine{.reason = reason, .key = std::string(key)};
}

// Parses the JSON text and reports the first record key given twice in the outer object.
struct ParsedJson {
    Json value;
    std::optional<std::string> duplicate_key;
};

ParsedJson parse_json(std::string_view line) {
    std::array<bool, kKeys.size()> seen{};
    std::optional<std::string> duplicate;
    auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key && !duplicate) {
            if (const auto position = key_position(parsed.get_ref<const std::string&>())) {
                if (seen[*position]) duplicate = std::string(kKeys[*position]);
                seen[*position] = true;
            }
        }
        return true;
    };
    Json value = Json::parse(line.begin(), line.end(), watch_keys, /*allow_exceptions=*/false);
    return ParsedJson{.value = std::move(value), .duplicate_key = std::move(duplicate)};
}

// Fills one field from its JSON value, or says what is wrong with the value.
std::optional<SkipReason> read_string(const Json& value, std::string& out) {
    if (!value.is_string()) return SkipReason::WrongType;
    out = value.get_ref<const std::string&>();
    return std::nullopt;
}

// nlohmann gives a non-negative integer literal the unsigned kind, except "-0", which is a
// signed zero and still a valid 0.
template <class Unsigned>
std::optional<SkipReason> read_unsigned(const Json& value, Unsigned& out) {
    if (!value.is_number_integer()) return SkipReason::WrongType;
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) return SkipReason::OutOfRange;
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<Unsigned>::max()) return SkipReason::OutOfRange;
    out = static_cast<Unsigned>(number);
    return std::nullopt;
}

// Any number, an integer included; JSON has no literal for an infinity or a NaN, and nlohmann
// refuses a literal that overflows a double, so the value is always finite.
std::optional<SkipReason> read_number(const Json& value, double& out) {
    if (!value.is_number()) return SkipReason::WrongType;
    out = value.get<double>();
    return std::nullopt;
}

// The five values in the written order, wherever they came from.
ParsedLine record_from(const std::array<const Json*, kKeys.size()>& values) {
    AllocRecord record;
    const std::array<std::optional<SkipReason>, kKeys.size()> faults = {
        read_string(*values[0], record.name),   read_unsigned(*values[1], record.pid), read_string(*values[2], record.session),
        read_unsigned(*values[3], record.size), read_number(*values[4], record.ts),
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        if (faults[i]) return skipped(*faults[i], kKeys[i]);
    }
    return record;
}

ParsedLine record_from_object(const Json& object) {
    std::array<const Json*, kKeys.size()> values{};
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        const auto found = object.find(kKeys[i]);
        if (found == object.end()) return skipped(SkipReason::MissingKey, kKeys[i]);
        values[i] = &*found;
    }
    return record_from(values);
}

ParsedLine record_from_array(const Json& array) {
    if (array.size() != kKeys.size()) return skipped(SkipReason::NotRecordShape);
    std::array<const Json*, kKeys.size()> values{};
    for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = &array[i];
    return record_from(values);
}

}  // namespace

ParsedLine parse_record_line(std::string_view line) {
    const ParsedJson parsed = parse_json(line);
    if (parsed.value.is_discarded()) return skipped(SkipReason::NotJson);
    if (parsed.duplicate_key) return skipped(SkipReason::DuplicateKey, *parsed.duplicate_key);
    if (parsed.value.is_object()) return record_from_object(parsed.value);
    if (parsed.value.is_array()) return record_from_array(parsed.value);
    return skipped(SkipReason::NotRecordShape);
}

std::string record_line(const AllocRecord& record) {
    // An ordered_json keeps insertion order, which is the written key order.
    nlohmann::ordered_json object;
    object["name"] = record.name;
    object["pid"] = record.pid;
    object["session"] = record.session;
    object["size"] = record.size;
    object["ts"] = record.ts;
    std::string line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';
    return line;
}

}  // namespace zelvo::shm
