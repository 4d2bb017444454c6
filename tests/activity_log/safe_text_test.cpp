// Names from outside as a terminal, the log file and a JSON reader get them: readable text as it
// is, Chinese included; every control character and every byte that is not UTF-8 escaped.
#include "safe_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// One input and the two texts it must turn into. The inputs are std::string rather than const
// char*, so a row can hold a NUL byte if it gives the length itself, as the row with C0 controls
// does.
struct Case {
    const char* name;
    std::string bytes;
    std::string printable;  // safe_text::Printable
    std::string json;       // safe_text::JsonString
};

// The two outputs escape differently. For the Latin-1 row, Printable writes the byte E9 as \xe9,
// while JsonString doubles that backslash so a JSON reader gets the same visible text back. Valid
// control characters become JSON's own escapes instead. Some literals are split, as in "\x9b"
// "2J", because a hex escape takes every hex digit that follows and would swallow the 2.
const Case CASES[] = {
    {"plain path", "/dev/ttyUSB0", "/dev/ttyUSB0", "\"/dev/ttyUSB0\""},
    {"Chinese", "升级成功！飞控", "升级成功！飞控", "\"升级成功！飞控\""},
    {"Windows name, backslashes kept", "\\\\.\\COM12", "\\\\.\\COM12", "\"\\\\\\\\.\\\\COM12\""},
    {"quote", "a\"b", "a\"b", "\"a\\\"b\""},
    {"window title", "\x1b]0;owned\x07", "\\e]0;owned\\x07", "\"\\u001b]0;owned\\u0007\""},
    {"screen clear and colour", "\x1b[2J\x1b[31mred", "\\e[2J\\e[31mred", "\"\\u001b[2J\\u001b[31mred\""},
    {"line breaks and tab", "a\nb\r\tc", "a\\nb\\r\\tc", "\"a\\nb\\r\\tc\""},
    {"other C0, DEL", std::string("\0\x01\x08\x0c\x7f", 5), "\\x00\\x01\\x08\\x0c\\x7f",
     "\"\\u0000\\u0001\\b\\f\\u007f\""},
    {"C1 control CSI (U+009B)", "x\xc2\x9b" "2J", "x\\xc2\\x9b2J", "\"x\\u009b2J\""},
    {"no-break space is no control (U+00A0)", "a\xc2\xa0" "b", "a\xc2\xa0" "b", "\"a\xc2\xa0" "b\""},
    {"Latin-1 bytes", "caf\xe9", "caf\\xe9", "\"caf\\\\xe9\""},
    {"stray continuation byte", "\x80x", "\\x80x", "\"\\\\x80x\""},
    {"cut-off sequence", "\xe5\x8d", "\\xe5\\x8d", "\"\\\\xe5\\\\x8d\""},
    {"cut-off sequence before text", "\xe5\x8dok", "\\xe5\\x8dok", "\"\\\\xe5\\\\x8dok\""},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\"\\\\xc0\\\\xaf\""},
    {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf", "\"\\\\xe0\\\\x80\\\\xaf\""},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\\\xed\\\\xa0\\\\x80\""},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\"\\\\xf4\\\\x90\\\\x80\\\\x80\""},
    {"F5 and FF", "\xf5\xff", "\\xf5\\xff", "\"\\\\xf5\\\\xff\""},
    {"largest code points", "\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf",
     "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},
    {"emoji", "\xf0\x9f\x9a\x81", "\xf0\x9f\x9a\x81", "\"\xf0\x9f\x9a\x81\""},
    {"a name with everything", "板\x1b]0;x\x07\nfake\xff", "板\\e]0;x\\x07\\nfake\\xff",
     "\"板\\u001b]0;x\\u0007\\nfake\\\\xff\""},
    {"empty", "", "", "\"\""},
};

TEST(SafeText, ControlsAndBytesThatAreNotUtf8AreEscaped) {
    for (const Case& c : CASES) {
        // EXPECT_EQ lets the loop go on after a failure, so the row's name is what tells the
        // failures apart.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safe_text::Printable(c.bytes), c.printable);
        EXPECT_EQ(safe_text::JsonString(c.bytes), c.json);
    }
}

// Only the line feed passes through. The carriage return of a "\r\n" pair is still escaped, so the
// last line ends in a visible \r followed by a real line feed.
TEST(SafeText, LinesKeepOnlyTheirLineFeeds) {
    EXPECT_EQ(safe_text::PrintableLines("cannot open a\x1b[2J: busy\n  close it\r\n"),
              "cannot open a\\e[2J: busy\n  close it\\r\n");
}

// Whatever the bytes: no control character left, nothing that is not UTF-8, and escaping what
// is escaped already changes nothing (so a name escaped early passes the last guard unchanged).
TEST(SafeText, AnyBytesGiveCleanUtf8) {
    // The fixed seed gives the same byte strings on each run, so a failure can be reproduced.
    std::mt19937 rng(2026);
    // Walks the text one sequence at a time, so c is the first byte of a sequence on each pass.
    // Empty text counts as clean.
    auto clean = [](const std::string& text) {
        for (std::size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c == 0x7f) return false;
            const std::size_t n = safe_text::Utf8SequenceLength(text, i);
            // Must return here: with a length of 0 the index would stop advancing and the loop
            // would not end.
            if (n == 0) return false;
            // U+0080 to U+009F are encoded as C2 80 to C2 9F. C2 A0, the no-break space, is
            // allowed, hence the bound 0xa0.
            if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
            i += n;
        }
        return true;
    };
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 23, so the empty string is tried too.
        std::string bytes(rng() % 24, '\0');
        for (char& b : bytes) b = static_cast<char>(rng());
        const std::string shown = safe_text::Printable(bytes);
        ASSERT_TRUE(clean(shown)) << shown;
        // Holds only as long as Printable leaves backslashes alone; doubling them would change the
        // text at each pass.
        ASSERT_EQ(safe_text::Printable(shown), shown);
        ASSERT_TRUE(clean(safe_text::JsonString(bytes)));
    }
}

}  // namespace
