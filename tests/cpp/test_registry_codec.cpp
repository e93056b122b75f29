// Tests of the registry line codec: which lines are records, why the others are not, and the
// written form that must read back as the same record.
#include "shm_registry/registry_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zelvo::shm {

// Google Test looks up PrintTo by argument-dependent lookup, so it must sit in the record's own
// namespace; failing EXPECT_EQ checks then print the record's fields instead of raw bytes.
void PrintTo(const AllocRecord& r, std::ostream* out) {
    *out << "AllocRecord{" << r.name << ", " << r.pid << ", " << r.session << ", " << r.size << ", " << r.ts << "}";
}

void PrintTo(const SkippedLine& s, std::ostream* out) {
    // The name is picked by the reason's integer value, so this list must follow the declared
    // order of SkipReason's enumerators and grow with them.
    static constexpr const char* names[] = {"NotJson", "NotRecordShape", "DuplicateKey", "MissingKey", "WrongType", "OutOfRange"};
    *out << "Skipped{" << names[static_cast<int>(s.reason)] << ", \"" << s.key << "\"}";
}

}  // namespace zelvo::shm

namespace {

using zelvo::shm::AllocRecord;
using zelvo::shm::parse_record_line;
using zelvo::shm::ParsedLine;
using zelvo::shm::record_line;
using zelvo::shm::SkippedLine;
using zelvo::shm::SkipReason;

// The largest size a record can hold; the tests expect it written and read as the full 20-digit
// decimal.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// One parse expectation: a raw input line and the record or skip result it must produce.
struct Case {
    std::string line;
    ParsedLine expected;
};

// EXPECT_EQ rather than ASSERT_EQ, so every case is checked even after one fails, and the failure
// message names the offending line.
void expect_parses(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(parse_record_line(c.line), c.expected) << "line: " << c.line;
    }
}

AllocRecord rec(std::string name, std::uint32_t pid, std::string session, std::uint64_t size, double ts) {
    // Designated initializers must follow AllocRecord's member order, or the code does not
    // compile.
    return AllocRecord{.name = std::move(name), .pid = pid, .session = std::move(session), .size = size, .ts = ts};
}

// The key defaults to empty, which is what NotJson and NotRecordShape results carry, since no
// single key is at fault.
SkippedLine skip(SkipReason reason, std::string key = {}) { return SkippedLine{.reason = reason, .key = std::move(key)}; }

// Besides the object form, a five-element array gives the fields by position in the order name,
// pid, session, size, ts. Surrounding spaces, tabs and a trailing carriage return are accepted,
// and object keys may come in any order.
TEST(RegistryCodecParse, AcceptedForms) {
    expect_parses({
        {R"({"name":"a","pid":42,"session":"s","size":10,"ts":0.0})", rec("a", 42, "s", 10, 0.0)},
        {" \t{ \"name\" : \"a\" , \"pid\" : 42 , \"session\" : \"s\" , \"size\" : 10 , \"ts\" : 0.0 }  \r",
         rec("a", 42, "s", 10, 0.0)},
        {R"({"ts":2.5,"size":1,"session":"s","pid":7,"name":"b"})", rec("b", 7, "s", 1, 2.5)},
        // Other keys are ignored, whatever they hold, and may even repeat.
        {R"({"x":{"name":1},"name":"a","pid":1,"session":"s","size":2,"ts":3,"x":[1,{}],"x":null})", rec("a", 1, "s", 2, 3.0)},
        {R"(["a",42,"s",10,0.0])", rec("a", 42, "s", 10, 0.0)},
        {R"( [ "a" , 42 , "s" , 10 , -1 ] )", rec("a", 42, "s", 10, -1.0)},
        // "ts" takes any number; an integer beyond 64 bits arrives as a float.
        {R"({"name":"a","pid":1,"session":"s","size":2,"ts":18446744073709551616})", rec("a", 1, "s", 2, 18446744073709551616.0)},
        {R"({"name":"a","pid":1,"session":"s","size":2,"ts":-1.5e300})", rec("a", 1, "s", 2, -1.5e300)},
        // The bounds of the integer ranges, and "-0", which is 0.
        {R"({"name":"","pid":0,"session":"","size":0,"ts":0})", rec("", 0, "", 0, 0.0)},
        {R"({"name":"a","pid":4294967295,"session":"s","size":18446744073709551615,"ts":0.0})",
         rec("a", 4294967295u, "s", kU64Max, 0.0)},
        {R"({"name":"a","pid":-0,"session":"s","size":-0,"ts":0.0})", rec("a", 0, "s", 0, 0.0)},
    });
}

TEST(RegistryCodecParse, UnicodeNames) {
    expect_parses({
        {"{\"name\":\"\xc3\xa9\xe6\x97\xa5\",\"pid\":1,\"session\":\"s\",\"size\":2,\"ts\":0.0}",
         rec("\xc3\xa9\xe6\x97\xa5", 1, "s", 2, 0.0)},
        {R"({"name":"\u00e9\ud83d\ude00","pid":1,"session":"s","size":2,"ts":0.0})",
         rec("\xc3\xa9\xf0\x9f\x98\x80", 1, "s", 2, 0.0)},
        {R"({"name":"a\nb\u0000c","pid":1,"session":"s","size":2,"ts":0.0})", rec(std::string("a\nb\0c", 5), 1, "s", 2, 0.0)},
        // A lone surrogate is no text; neither are bytes that are not UTF-8, nor a raw control character.
        {R"({"name":"\ud800","pid":1,"session":"s","size":2,"ts":0.0})", skip(SkipReason::NotJson)},
        {"{\"name\":\"\xff\",\"pid\":1,\"session\":\"s\",\"size\":2,\"ts\":0.0}", skip(SkipReason::NotJson)},
        {"{\"name\":\"\xc0\xaf\",\"pid\":1,\"session\":\"s\",\"size\":2,\"ts\":0.0}", skip(SkipReason::NotJson)},
        {"{\"name\":\"a\tb\",\"pid\":1,\"session\":\"s\",\"size\":2,\"ts\":0.0}", skip(SkipReason::NotJson)},
    });
}

TEST(RegistryCodecParse, NotJson) {
    // A valid record that the cases extend, so any rejection comes from what follows it rather
    // than from the record itself.
    const std::string record = R"({"name":"a","pid":1,"session":"s","size":2,"ts":0.0})";
    // Only strict JSON holding exactly one value is accepted. Trailing text, a second value,
    // single quotes, NaN, comments and leading zeros all give NotJson. So does 1e400, which does
    // not fit in a double, rather than OutOfRange.
    expect_parses({
        {"", skip(SkipReason::NotJson)},
        {"   ", skip(SkipReason::NotJson)},
        {"{", skip(SkipReason::NotJson)},
        {record + " x", skip(SkipReason::NotJson)},
        {record + record, skip(SkipReason::NotJson)},
        {record + ",", skip(SkipReason::NotJson)},
        {R"({"name":"a","pid":1,"session":"s","size":2,"ts":0.0,})", skip(SkipReason::NotJson)},
        {R"({'name':'a','pid':1,'session':'s','size':2,'ts':0.0})", skip(SkipReason::NotJson)},
        {R"({"name":"a","pid":1,"session":"s","size":2,"ts":NaN})", skip(SkipReason::NotJson)},
        {R"({"name":"a","pid":1,"session":"s","size":2,"ts":1e400})", skip(SkipReason::NotJson)},
        {R"(/*c*/{"name":"a","pid":1,"session":"s","size":2,"ts":0.0})", skip(SkipReason::NotJson)},
        {R"({"name":"a","pid":01,"session":"s","size":2,"ts":0.0})", skip(SkipReason::NotJson)},
    });
}

// Well-formed JSON that is neither an object nor an array of exactly five elements gives
// NotRecordShape with no key. A record nested inside an array does not count.
TEST(RegistryCodecParse, WrongShape) {
    expect_parses({
        {"null", skip(SkipReason::NotRecordShape)},
        {"42", skip(SkipReason::NotRecordShape)},
        {R"("a")", skip(SkipReason::NotRecordShape)},
        {"[]", skip(SkipReason::NotRecordShape)},
        {R"(["a",1,"s",2])", skip(SkipReason::NotRecordShape)},
        {R"(["a",1,"s",2,0.0,0])", skip(SkipReason::NotRecordShape)},
        {R"([{"name":"a","pid":1,"session":"s","size":2,"ts":0.0}])", skip(SkipReason::NotRecordShape)},
    });
}

TEST(RegistryCodecParse, KeysMissingOrRepeated) {
    // Missing keys are checked in the order name, pid, session, size, ts, so "{}" reports "name".
    // Keys are matched case-sensitively. A repeat is refused even when one of its values has the
    // wrong type.
    expect_parses({
        {"{}", skip(SkipReason::MissingKey, "name")},
        {R"({"pid":1,"session":"s","size":2,"ts":0.0})", skip(SkipReason::MissingKey, "name")},
        {R"({"name":"a","session":"s","size":2,"ts":0.0})", skip(SkipReason::MissingKey, "pid")},
        {R"({"name":"a","pid":1,"size":2,"ts":0.0})", skip(SkipReason::MissingKey, "session")},
        {R"({"name":"a","pid":1,"session":"s","ts":0.0})", skip(SkipReason::MissingKey, "size")},
        {R"({"name":"a","pid":1,"session":"s","size":2})", skip(SkipReason::MissingKey, "ts")},
        {R"({"Name":"a","pid":1,"session":"s","size":2,"ts":0.0})", skip(SkipReason::MissingKey, "name")},
        // A repeated key is refused even when both values agree: which one is meant is unknown.
        {R"({"name":"a","pid":1,"session":"s","size":2,"ts":0.0,"name":"a"})", skip(SkipReason::DuplicateKey, "name")},
        {R"({"name":"a","pid":1,"pid":2,"session":"s","size":2,"ts":0.0})", skip(SkipReason::DuplicateKey, "pid")},
        {R"({"ts":1,"name":"a","pid":1,"session":"s","size":2,"ts":0.0})", skip(SkipReason::DuplicateKey, "ts")},
        {R"({"name":"a","pid":1,"session":"s","size":2,"ts":0.0,"ts":"x"})", skip(SkipReason::DuplicateKey, "ts")},
        // Keys of nested objects are not the record's.
        {R"({"x":{"name":1,"name":2},"name":"a","pid":1,"session":"s","size":2,"ts":0.0})", rec("a", 1, "s", 2, 0.0)},
    });
}

TEST(RegistryCodecParse, WrongTypesAndRanges) {
    // The values are spliced in as raw JSON text, so a string argument must carry its own quotes.
    auto line = [](std::string name, std::string pid, std::string session, std::string size, std::string ts) {
        return "{\"name\":" + name + ",\"pid\":" + pid + ",\"session\":" + session + ",\"size\":" + size + ",\"ts\":" + ts + "}";
    };
    // pid and size must be integer literals, so 1.0 and 1e3 are WrongType. A size of 2^64 is
    // WrongType because it arrives as a float, while a pid that is too large or negative is
    // OutOfRange.
    expect_parses({
        {line("5", "1", "\"s\"", "2", "0.0"), skip(SkipReason::WrongType, "name")},
        {line("null", "1", "\"s\"", "2", "0.0"), skip(SkipReason::WrongType, "name")},
        {line("\"a\"", "\"1\"", "\"s\"", "2", "0.0"), skip(SkipReason::WrongType, "pid")},
        {line("\"a\"", "1.0", "\"s\"", "2", "0.0"), skip(SkipReason::WrongType, "pid")},
        {line("\"a\"", "1e3", "\"s\"", "2", "0.0"), skip(SkipReason::WrongType, "pid")},
        {line("\"a\"", "true", "\"s\"", "2", "0.0"), skip(SkipReason::WrongType, "pid")},
        {line("\"a\"", "1", "[]", "2", "0.0"), skip(SkipReason::WrongType, "session")},
        {line("\"a\"", "1", "\"s\"", "2.5", "0.0"), skip(SkipReason::WrongType, "size")},
        {line("\"a\"", "1", "\"s\"", "18446744073709551616", "0.0"), skip(SkipReason::WrongType, "size")},
        {line("\"a\"", "1", "\"s\"", "2", "\"0\""), skip(SkipReason::WrongType, "ts")},
        {line("\"a\"", "1", "\"s\"", "2", "null"), skip(SkipReason::WrongType, "ts")},
        {line("\"a\"", "-1", "\"s\"", "2", "0.0"), skip(SkipReason::OutOfRange, "pid")},
        {line("\"a\"", "-9223372036854775808", "\"s\"", "2", "0.0"), skip(SkipReason::OutOfRange, "pid")},
        {line("\"a\"", "4294967296", "\"s\"", "2", "0.0"), skip(SkipReason::OutOfRange, "pid")},
        {line("\"a\"", "18446744073709551615", "\"s\"", "2", "0.0"), skip(SkipReason::OutOfRange, "pid")},
        {line("\"a\"", "1", "\"s\"", "-1", "0.0"), skip(SkipReason::OutOfRange, "size")},
        // The first fault in the written order is the one reported, in both forms.
        {line("1", "-1", "2", "-1", "\"x\""), skip(SkipReason::WrongType, "name")},
        {R"(["a",-1,"s",2,0.0])", skip(SkipReason::OutOfRange, "pid")},
        {R"(["a",1,2,2,0.0])", skip(SkipReason::WrongType, "session")},
    });
}

// A parser that recursed once per bracket would overflow the stack at 200000 levels of nesting.
TEST(RegistryCodecParse, HugeLinesDoNotExhaustTheStack) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // The deep value sits under an ignored key, so it must be skipped without failing the record.
    EXPECT_EQ(parse_record_line(R"({"x":)" + deep + R"(,"name":"a","pid":1,"session":"s","size":2,"ts":0.0})"),
              ParsedLine(rec("a", 1, "s", 2, 0.0)));
    // Brackets that are opened but never closed give NotJson, not a crash.
    EXPECT_EQ(parse_record_line(std::string(200000, '[')), ParsedLine(skip(SkipReason::NotJson)));
    const std::string long_name(1 << 20, 'n');
    // A 1 MiB name, 1 << 20 bytes, must survive writing and reading back.
    EXPECT_EQ(parse_record_line(record_line(rec(long_name, 1, "s", 2, 0.0))), ParsedLine(rec(long_name, 1, "s", 2, 0.0)));
}

// Numbers that are whole still get ".0", as in 5.0, the sign of -0.0 is kept, and 1e20 is written
// as 1e+20. Quote, backslash, newline and control characters are escaped; non-ASCII UTF-8 is
// written unescaped.
TEST(RegistryCodecWrite, ExactForm) {
    const std::vector<std::pair<AllocRecord, std::string>> cases = {
        {rec("a", 42, "s", 10, 0.0), R"({"name":"a","pid":42,"session":"s","size":10,"ts":0.0})"},
        {rec("", 0, "", 0, -0.0), R"({"name":"","pid":0,"session":"","size":0,"ts":-0.0})"},
        {rec("a", 4294967295u, "s", kU64Max, 1.5),
         R"({"name":"a","pid":4294967295,"session":"s","size":18446744073709551615,"ts":1.5})"},
        {rec("a", 1, "s", 2, 1e20), R"({"name":"a","pid":1,"session":"s","size":2,"ts":1e+20})"},
        {rec("a", 1, "s", 2, 5.0), R"({"name":"a","pid":1,"session":"s","size":2,"ts":5.0})"},
        {rec("a", 1, "s", 2, 0.1), R"({"name":"a","pid":1,"session":"s","size":2,"ts":0.1})"},
        {rec("q\"b\\n\nt\x01", 1, "\xc3\xa9", 2, 0.0), R"({"name":"q\"b\\n\nt\u0001","pid":1,"session":"é","size":2,"ts":0.0})"},
        // Not UTF-8: replaced rather than refused, so writing never fails.
        {rec("a\xff", 1, "s", 2, 0.0), "{\"name\":\"a\xef\xbf\xbd\",\"pid\":1,\"session\":\"s\",\"size\":2,\"ts\":0.0}"},
    };
    for (const auto& [record, expected] : cases) {
        // Every written line ends with exactly one newline, so the expectation appends it.
        EXPECT_EQ(record_line(record), expected + "\n");
    }
}

TEST(RegistryCodecWrite, ReadsBackAsTheSameRecord) {
    // The records include an embedded NUL, line breaks, the largest integers, a denormal, the
    // largest double and values needing 17 significant digits to round-trip.
    const std::vector<AllocRecord> records = {
        rec("/seg", 1, "s", 2, 0.0),
        rec(std::string("nul\0inside", 10), 4294967295u, "line\nbreak\r", kU64Max, -0.0),
        rec("\xf0\x9f\x98\x80\xe2\x80\xa8\x7f", 0, "\"\\/", 0, std::numeric_limits<double>::denorm_min()),
        rec("x", 3, "y", 4, std::numeric_limits<double>::max()),
        rec("x", 3, "y", 4, 123456789.123456789),
        rec("x", 3, "y", 4, -1e-300),
    };
    for (const AllocRecord& record : records) {
        const std::string line = record_line(record);
        // The first newline must be the last character, so newlines inside fields must have been
        // escaped; otherwise one record would span two lines of the registry.
        ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line only: " << line;
        // The trailing newline is removed before parsing, giving the same input a line reader
        // would pass in.
        const ParsedLine back = parse_record_line(std::string_view(line).substr(0, line.size() - 1));
        // ASSERT stops the test here because std::get on the next line would throw if the parse
        // was skipped.
        ASSERT_TRUE(std::holds_alternative<AllocRecord>(back)) << line;
        const AllocRecord& got = std::get<AllocRecord>(back);
        EXPECT_EQ(got, record) << line;
        // -0.0 compares equal to 0.0, so EXPECT_EQ alone would not catch a lost sign; signbit
        // checks it separately.
        EXPECT_EQ(std::signbit(got.ts), std::signbit(record.ts)) << line;
    }
}

}  // namespace
