// The line format of the shared-memory registry file: one allocation record per line.
//
// A record is written as one compact JSON object whose keys come in a fixed order,
//
//     {"name":"buf","pid":4242,"session":"s1","size":4096,"ts":0.0}
//
// and read back more leniently, because the file is shared by every process of the host and by
// older writers: white space around the value, the five keys in any order with other keys
// ignored, or an array of the five values in the written order ["buf",4242,"s1",4096,0.0].
// Anything else is not a record and says why, so a scan can skip it without guessing. The codec
// is pure: no file, no clock, no process table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zelvo::shm {

struct AllocRecord {
    std::string name;        // the segment's name as the host opens it
    std::uint32_t pid = 0;   // the process that logged it
    std::string session;     // session id of the registry that logged it
    std::uint64_t size = 0;  // bytes, as given
    double ts = 0.0;         // always 0.0 when logged; a value read back is kept as read

    friend bool operator==(const AllocRecord&, const AllocRecord&) = default;
};

// Why a line is not a record.
enum class SkipReason {
    NotJson,         // blank, malformed, not UTF-8, or characters after the value
    NotRecordShape,  // valid JSON but neither an object nor an array of exactly five values
    DuplicateKey,    // one of the five keys given twice (other keys may repeat: they are ignored)
    MissingKey,      // one of the five keys absent from an object
    WrongType,       // a value of the wrong JSON type; integers beyond 64 bits read as floats
    OutOfRange,      // an integer outside its key's range (pid 0..2^32-1, size 0..2^64-1)
};

struct SkippedLine {
    SkipReason reason = SkipReason::NotJson;
    // The key at fault for the last four reasons, empty for the first two. In an array the keys
    // are named by position, in the written order.
    std::string key;

    friend bool operator==(const SkippedLine&, const SkippedLine&) = default;
};

using ParsedLine = std::variant<AllocRecord, SkippedLine>;

// Reads one line, given without its "\n" (a "\r" before it counts as white space). Never throws
// for any input but std::bad_alloc; a number too large for a double ("1e400") is NotJson.
ParsedLine parse_record_line(std::string_view line);

// The written form of a record with its "\n": keys in the order name, pid, session, size, ts,
// strings JSON-escaped, "ts" in its shortest exact form with a fraction or an exponent (0.0,
// 1.5, 1e+20). Strings are expected to be UTF-8, as every text from Python is; a byte that is
// not is written as U+FFFD rather than failing, so this never throws but std::bad_alloc.
std::string record_line(const AllocRecord& record);

}  // namespace zelvo::shm
