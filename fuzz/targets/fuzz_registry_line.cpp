// Fuzzes the registry line codec.
//
// The codec throws nothing but std::bad_alloc, so no exception is caught here. The input is
// read twice:
//   - as a line: whatever it holds, parse_record_line answers; a record it finds is written
//     back as one line that reads as the same record and is already in the written form;
//   - as the fields of a record (FuzzedDataProvider): the written line is one compact line
//     that reads back as that record, the ts bits included, when the strings are UTF-8 and ts
//     is finite; a byte that is not UTF-8 comes back as U+FFFD with the other fields intact;
//     an infinite or NaN ts has no JSON number, and the line is refused for its ts.
#include "shm_registry/registry_codec.hpp"

#include "fuzz_check.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

using zelvo::fuzz::expect;
using zelvo::shm::AllocRecord;
using zelvo::shm::SkippedLine;
using zelvo::shm::SkipReason;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

// The line as written, with its single "\n" at the end and no other.
std::string_view body_of(const std::string& line) {
    expect(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
           "a written record is one line ending in \\n", line);
    expect(line.starts_with("{\"name\":"), "a written record is an object led by its name", line);
    const std::string_view body(line.data(), line.size() - 1);
    const std::size_t ts = body.rfind(",\"ts\":");
    expect(ts != std::string_view::npos && body.back() == '}', "a written record ends with its ts", line);
    const std::string_view number = body.substr(ts + 6, body.size() - ts - 7);
    expect(number == "null" || number.find_first_of(".e") != std::string_view::npos, "ts shows a fraction or an exponent", line);
    return body;
}

void check_line(std::string_view input) {
    const zelvo::shm::ParsedLine parsed = zelvo::shm::parse_record_line(input);
    const auto* record = std::get_if<AllocRecord>(&parsed);
    if (record == nullptr) return;
    expect(std::isfinite(record->ts), "a record read has a finite ts", input);
    const std::string line = zelvo::shm::record_line(*record);
    const zelvo::shm::ParsedLine again = zelvo::shm::parse_record_line(body_of(line));
    expect(again == parsed, "a record read and written reads back the same", line);
    expect(zelvo::shm::record_line(std::get<AllocRecord>(again)) == line, "the written form is a fixed point", line);
}

AllocRecord record_from(FuzzedDataProvider& provider) {
    AllocRecord record;
    record.pid = provider.ConsumeIntegral<std::uint32_t>();
    record.size = provider.ConsumeIntegral<std::uint64_t>();
    record.ts = std::bit_cast<double>(provider.ConsumeIntegral<std::uint64_t>());
    record.name = provider.ConsumeRandomLengthString();
    record.session = provider.ConsumeRemainingBytesAsString();
    return record;
}

void check_written(const AllocRecord& record) {
    const std::string line = zelvo::shm::record_line(record);
    const zelvo::shm::ParsedLine parsed = zelvo::shm::parse_record_line(body_of(line));
    if (!std::isfinite(record.ts)) {
        expect(parsed == zelvo::shm::ParsedLine{SkippedLine{.reason = SkipReason::WrongType, .key = "ts"}},
               "a record without a finite ts is refused for its ts", line);
        return;
    }
    const auto* back = std::get_if<AllocRecord>(&parsed);
    expect(back != nullptr, "a written record reads as a record", line);
    expect(back->pid == record.pid && back->size == record.size, "pid and size read back", line);
    expect(std::bit_cast<std::uint64_t>(back->ts) == std::bit_cast<std::uint64_t>(record.ts), "ts reads back bit for bit", line);
    const auto check_text = [&](const std::string& written, const std::string& read, std::string_view field) {
        if (is_utf8(written)) {
            expect(read == written, "a UTF-8 text reads back as it is", field);
        } else {
            expect(is_utf8(read) && read.find("\xEF\xBF\xBD") != std::string::npos, "other bytes read back replaced by U+FFFD",
                   field);
        }
    };
    check_text(record.name, back->name, "name");
    check_text(record.session, back->session, "session");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_line(std::string_view(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider provider(data, size);
    check_written(record_from(provider));
    return 0;
}
