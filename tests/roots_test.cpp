// The start body's decoding, case by case: what decodeRoots accepts and gives, and the same table read by the
// tests' own reader, so that the fuzzer's judge is known to read these cases right.
#include "http.hpp"
#include "roots_reading.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using Roots = std::vector<std::string>;
const std::optional<Roots> refused = std::nullopt;

struct Case {
    std::string_view Body;
    std::optional<Roots> Read;  // what the first value holds, nothing when it is no list of roots
    const char* What;
};

const Case cases[] = {
    {"", refused, "empty body"},
    {" \r\n\t", refused, "white space only"},
    {"[]", Roots{}, "empty array"},
    {"[ ]", Roots{}, "empty array with a space"},
    {"null", Roots{}, "null"},
    {"{}", refused, "empty object"},
    {R"({"roots":["C:\\"]})", refused, "object holding a list"},
    {R"([["C:\\"]])", refused, "nested array"},
    {R"(["C:\\",[]])", refused, "array after a string"},
    {R"(["C:\\",{}])", refused, "object inside the array"},
    {"[null]", Roots{""}, "null element"},
    {R"(["C:\\",null,"D:\\"])", Roots{"C:\\", "", "D:\\"}, "null between strings"},
    {"[null,null]", Roots{"", ""}, "only null elements"},
    {"[1]", refused, "number element"},
    {"[-1]", refused, "negative number element"},
    {"[0.5]", refused, "fraction element"},
    {"1", refused, "number"},
    {R"(["C:\\",-0.5e3])", refused, "number after a string"},
    {"[true]", refused, "true element"},
    {"false", refused, "false"},
    {R"("C:\\")", refused, "a string, not a list"},
    {R"(["C:\\"])", Roots{"C:\\"}, "escaped backslash"},
    {R"(["\u0043:\u005C"])", Roots{"C:\\"}, "unicode escapes"},
    {R"(["\u00e9\u00C9"])", Roots{"\u00e9\u00c9"}, "escapes in either case of hex digit"},
    {R"(["\/\b\f\n\r\t\"\\"])", Roots{"/\b\f\n\r\t\"\\"}, "every short escape"},
    {R"(["\ud83d\ude00"])", Roots{"\U0001F600"}, "surrogate pair"},
    {R"(["\u0000"])", Roots{std::string(1, '\0')}, "escaped NUL"},
    {R"(["\x41"])", refused, "unknown escape"},
    {R"(["\U0041"])", refused, "upper-case u escape"},
    {R"(["\u004"])", refused, "short unicode escape"},
    {R"(["\u004g"])", refused, "bad hex digit"},
    {R"(["\'"])", refused, "escaped apostrophe"},
    {R"(["\ud800"])", refused, "lone high surrogate"},
    {R"(["\udc00"])", refused, "lone low surrogate"},
    {R"(["\ud800\u0041"])", refused, "high surrogate then no low one"},
    {R"(["\udc00\ud800"])", refused, "surrogates in the wrong order"},
    {R"(["\ud800x"])", refused, "high surrogate then a letter"},
    {R"(["\ud800\ud800"])", refused, "two high surrogates"},
    {"[\"\x01\"]", refused, "raw control character"},
    {"[\"\t\"]", refused, "raw tab"},
    {"[\"\x7f\"]", Roots{"\x7f"}, "DEL is allowed"},
    {"[\"\xc3\xa9\"]", Roots{"\xc3\xa9"}, "raw UTF-8"},
    {"[\"\xf0\x9f\x98\x80\"]", Roots{"\xf0\x9f\x98\x80"}, "raw four-byte UTF-8"},
    {"[\"\xff\"]", refused, "byte that is never UTF-8"},
    {"[\"\xc0\xaf\"]", refused, "overlong form"},
    {"[\"\xe0\x80\xaf\"]", refused, "overlong three-byte form"},
    {"[\"\xed\xa0\x80\"]", refused, "encoded surrogate"},
    {"[\"\xf4\x90\x80\x80\"]", refused, "past U+10FFFF"},
    {"[\"\xc3\"]", refused, "sequence cut short"},
    {"[\"\x80\"]", refused, "lone continuation byte"},
    {R"(["C:\\"]xyz)", Roots{"C:\\"}, "trailing bytes"},
    {R"(["C:\\"] ["D:\\"])", Roots{"C:\\"}, "a second value"},
    {"[\"C:\\\\\"]\xff", Roots{"C:\\"}, "trailing byte that is no UTF-8"},
    {R"(["C:\\"]])", Roots{"C:\\"}, "trailing bracket"},
    {R"(null["C:\\"])", Roots{}, "null first, then a list"},
    {R"([] ["C:\\"])", Roots{}, "empty array first, then a list"},
    {R"(["C:\\")", refused, "array not closed"},
    {R"(["C:\\",)", refused, "cut after a comma"},
    {"[", refused, "only a bracket"},
    {R"(["C:)", refused, "string not closed"},
    {"nul", refused, "null cut short"},
    {R"(["a",])", refused, "trailing comma"},
    {R"([,"a"])", refused, "leading comma"},
    {R"(["a" "b"])", refused, "missing comma"},
    {"['a']", refused, "single quotes"},
    {"[NULL]", refused, "NULL in capitals"},
    {"[nul]", refused, "nul element"},
    {R"(/*c*/["a"])", refused, "comment"},
    {"\f[\"a\"]", refused, "form feed is no JSON white space"},
    {" \t\r\n[ \"a\" ,\n null ]", Roots{"a", ""}, "white space everywhere it may be"},
    {"\xEF\xBB\xBF[\"a\"]", Roots{"a"}, "byte order mark first"},
    {"\xEF\xBB[\"a\"]", refused, "byte order mark cut short"},
};

TEST(Roots, DecodingFollowsTheTable) {
    for (const Case& c : cases) {
        std::vector<std::string> roots{"left over"};
        const bool ok = decodeRoots(c.Body, roots);
        const bool listed = c.Read.has_value() && !c.Read->empty();
        EXPECT_EQ(ok, listed) << c.What;
        EXPECT_EQ(roots, listed ? *c.Read : Roots{}) << c.What;
    }
}

TEST(Roots, TheTestsOwnReaderFollowsTheTable) {
    for (const Case& c : cases)
        EXPECT_EQ(roots_reading::readRoots(c.Body), c.Read) << c.What;
}

}  // namespace
