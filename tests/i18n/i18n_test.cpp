/*
 * Checks the path from locale settings to translated text. The pure functions are tested first
 * with tables of cases: the language choice from locale variables or a UI language id, and the
 * filling of numbered places. The catalog reader is then run on real .mo files, on a byte-swapped
 * copy and on damaged copies. Last, a separate probe program is started with a chosen environment
 * and its printed key=value lines are compared, so the parts are also tested working together.
 * Catalog and probe paths come from macros set outside the code.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "i18n.h"
#include "mo_catalog.h"

namespace {

using i18n::Language;
using i18n::MoCatalog;

// Binary mode keeps every byte as stored, which the offsets inside a catalog depend on. A file
// that can't be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The values are passed as arguments, so the test neither reads nor changes its own environment. A
// null pointer stands for an unset variable. In the LANGUAGE list the first entry with a known
// language wins: "en_GB:zh_CN" gives English even under a Chinese LANG, while "fr:de" matches
// nothing and leaves the choice to LANG.
TEST(LanguageFor, TheMessagesLocaleAndLanguageListDecide) {
    struct Case {
        const char *lcAll, *lcMessages, *lang, *language;
        Language expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, Language::English},
        {nullptr, nullptr, "C", nullptr, Language::English},
        {nullptr, nullptr, "C.UTF-8", nullptr, Language::English},
        {nullptr, nullptr, "en_US.UTF-8", nullptr, Language::English},
        {nullptr, nullptr, "zh_CN.UTF-8", nullptr, Language::Chinese},
        {nullptr, nullptr, "zh_TW.UTF-8", nullptr, Language::Chinese},
        {nullptr, nullptr, "zh_HK.UTF-8", nullptr, Language::Chinese},
        {nullptr, nullptr, "zh_SG.UTF-8", nullptr, Language::Chinese},
        {nullptr, nullptr, "zh_CN.GB18030", nullptr, Language::Chinese},
        {nullptr, nullptr, "zh", nullptr, Language::Chinese},
        // LC_ALL over LC_MESSAGES over LANG; empty values count as unset.
        {"zh_CN.UTF-8", "C", "C", nullptr, Language::Chinese},
        {"", "zh_TW.UTF-8", "en_US.UTF-8", nullptr, Language::Chinese},
        {nullptr, "C", "zh_CN.UTF-8", nullptr, Language::English},
        {"C", nullptr, "zh_CN.UTF-8", nullptr, Language::English},
        {"POSIX", nullptr, nullptr, "zh_CN", Language::English},
        // LANGUAGE is read only when the messages' locale is not C, as the C library does.
        {nullptr, nullptr, "C", "zh_CN", Language::English},
        {nullptr, nullptr, "en_US.UTF-8", "zh_CN:en", Language::Chinese},
        {nullptr, nullptr, "zh_CN.UTF-8", "en_GB:zh_CN", Language::English},
        // A language without a catalog is passed over.
        {nullptr, nullptr, "de_DE.UTF-8", "fr:zh_TW:en", Language::Chinese},
        {nullptr, nullptr, "de_DE.UTF-8", "fr:de", Language::English},
        {nullptr, nullptr, "zh_CN.UTF-8", "fr:de", Language::Chinese},
        {nullptr, nullptr, "ja_JP.UTF-8", "", Language::English},
    };
    for (const Case& c : cases) {
        // Null pointers are shown as "-", since streaming a null char pointer is not allowed. An
        // empty value prints as nothing, so the two stay distinct in a failure message.
        EXPECT_EQ(i18n::LanguageFor(c.lcAll, c.lcMessages, c.lang, c.language), c.expected)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " "
            << (c.lang ? c.lang : "-") << " " << (c.language ? c.language : "-");
    }
}

// A Windows language id holds the primary language in its low ten bits and the region above them.
// 0x0804, 0x0c04 and 0x1404 all leave 0x04 there, while 0x0411 leaves 0x11.
TEST(LanguageForUiLanguage, EveryChineseIdIsChinese) {
    const std::map<unsigned short, Language> cases = {
        {0x0804, Language::Chinese},  // zh-CN
        {0x0404, Language::Chinese},  // zh-TW
        {0x0c04, Language::Chinese},  // zh-HK
        {0x1004, Language::Chinese},  // zh-SG
        {0x1404, Language::Chinese},  // zh-MO
        {0x0409, Language::English},  // en-US
        {0x0809, Language::English},  // en-GB
        {0x0411, Language::English},  // ja-JP: no catalog
        {0x0412, Language::English},  // ko-KR
        {0x0000, Language::English},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(i18n::LanguageForUiLanguage(id), expected) << std::hex << id;
}

// A place whose number has no argument stays as written, as {2} does with one argument. A doubled
// opening brace yields one literal brace, but closing braces are not paired: "{{0}}" becomes
// "{0}}".
TEST(Fill, PlacesTheArgumentsWhereTheTextSays) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {"--port {0} and --port {1}", {"A", "B"}, "--port A and --port B"},
        {"{1} 和 {0}", {"A", "B"}, "B 和 A"},
        {"{0}{0}", {"x"}, "xx"},
        {"no place", {"x"}, "no place"},
        {"{2} stays", {"x"}, "{2} stays"},
        {"{{0}} is literal", {"x"}, "{0}} is literal"},
        {"{x} and {", {"x"}, "{x} and {"},
        {"{10}", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten"},
        {"an argument's {0} braces", {"{1}"}, "an argument's {1} braces"},
    };
    for (const Case& c : cases) {
        std::string out;
        // A braced list has its length fixed at compile time, so each argument count needs its own
        // branch. The default branch reads up to args[10]: a new row must have one, two or eleven
        // arguments, or get a branch of its own.
        switch (c.args.size()) {
            case 1: out = i18n::Fill(c.text, {c.args[0]}); break;
            case 2: out = i18n::Fill(c.text, {c.args[0], c.args[1]}); break;
            default:
                out = i18n::Fill(c.text, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5], c.args[6],
                                          c.args[7], c.args[8], c.args[9], c.args[10]});
        }
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

// The catalog as this build made it, read without gettext (as on Windows).
TEST(MoCatalog, ReadsTheBuildsCatalog) {
    std::string error;
    const auto catalog = MoCatalog::Load(BRENVIK_BUILD_CATALOG, &error);
    ASSERT_TRUE(catalog) << error;
    // A lower bound only, so that texts can be added without touching the test while a nearly
    // empty catalog still fails.
    EXPECT_GT(catalog->size(), 100u);
    EXPECT_STREQ(catalog->Find("not a serial port"), "不是串口");
    EXPECT_STREQ(catalog->Find("Usage"), "用法");
    EXPECT_STREQ(catalog->Find("cannot open the port: {0}"), "无法打开串口:{0}");
    EXPECT_EQ(catalog->Find("not a text of the catalog"), nullptr);
    // The header is no text's translation.
    EXPECT_EQ(catalog->Find(""), nullptr);
    EXPECT_EQ(catalog->PluralCount(), 1u);
}

TEST(MoCatalog, CountedTextsTakeTheCatalogsForm) {
    const auto en = MoCatalog::Load(std::string(BRENVIK_TEST_CATALOGS) + "/plural_en.mo");
    const auto zh = MoCatalog::Load(std::string(BRENVIK_TEST_CATALOGS) + "/plural_zh.mo");
    // The table below dereferences both catalogs, so the test must stop here if either failed to
    // load.
    ASSERT_TRUE(en && zh);
    struct Case {
        const MoCatalog* catalog;
        unsigned long n;
        const char* expected;
    };
    const Case cases[] = {
        {&*en, 0, "{0} BOARDS"}, {&*en, 1, "ONE board"}, {&*en, 2, "{0} BOARDS"}, {&*en, 11, "{0} BOARDS"},
        {&*zh, 0, "{0} 块飞控"}, {&*zh, 1, "{0} 块飞控"}, {&*zh, 7, "{0} 块飞控"},
    };
    // FindPlural only picks the form and leaves {0} in the text. With the English catalog 1 takes
    // the singular and 0, 2 and 11 the plural; the Chinese one has the same form for each number.
    for (const Case& c : cases) EXPECT_STREQ(c.catalog->FindPlural("one board", c.n), c.expected) << c.n;
    EXPECT_STREQ(en->Find("plain"), "PLAIN");
    // msgfmt leaves an empty translation out; either way it is no translation.
    EXPECT_EQ(en->Find("untranslated"), nullptr);
    // This text has a translation but was not stored with a plural, so the counted lookup finds
    // none.
    EXPECT_EQ(en->FindPlural("plain", 2), nullptr);
}

// The same catalog with every 32-bit word of its header and tables in the other byte order.
std::string Swapped(const std::string& mo) {
    // Writes go to the copy while reads stay on the original, so a swapped word is never read back
    // as a count or offset.
    std::string out = mo;
    // Reads a little-endian word, so the input must be in that order. The cast to unsigned char
    // comes first because a negative char would sign-extend and set all the higher bits.
    auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(mo[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(mo[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(mo[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(mo[at + 3])) << 24;
    };
    // Writes the highest byte first: 0x0000001C is stored as 00 00 00 1C.
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * (3 - i)));
    };
    const std::uint32_t count = word(8), originals = word(12), translations = word(16);
    // The header is seven words, 28 bytes. The magic number at offset 0 is swapped with the rest,
    // as it tells a reader the file's byte order.
    for (std::size_t at = 0; at < 28; at += 4) put(at, word(at));
    // Each table entry is two words, a length and an offset, so three texts make six words per
    // table. The strings are plain bytes and stay as they are.
    for (std::uint32_t i = 0; i < count * 2; ++i) {
        put(originals + i * 4, word(originals + i * 4));
        put(translations + i * 4, word(translations + i * 4));
    }
    return out;
}

TEST(MoCatalog, EitherByteOrderReadsTheSame) {
    const std::string mo = ReadFile(std::string(BRENVIK_TEST_CATALOGS) + "/plural_en.mo");
    const auto swapped = MoCatalog::Parse(Swapped(mo));
    ASSERT_TRUE(swapped);
    EXPECT_STREQ(swapped->Find("plain"), "PLAIN");
    EXPECT_STREQ(swapped->FindPlural("one board", 1), "ONE board");
    EXPECT_STREQ(swapped->FindPlural("one board", 3), "{0} BOARDS");
}

TEST(MoCatalog, ADamagedFileIsRefusedNotRead) {
    const std::string mo = ReadFile(std::string(BRENVIK_TEST_CATALOGS) + "/plural_en.mo");
    // Keeps every offset and cut used below inside the file.
    ASSERT_GT(mo.size(), 40u);
    // Changes one byte in a fresh copy, so each row has a single fault.
    auto at = [&](std::size_t offset, char value) {
        std::string damaged = mo;
        damaged[offset] = value;
        return damaged;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Bytes 11 and 15 are the top bytes of the little-endian count and originals offset. Setting
    // one to 0x7f makes the value at least 0x7f000000, far beyond this small file.
    const Case cases[] = {
        {"empty", ""},
        {"header cut", mo.substr(0, 16)},
        {"wrong magic", at(0, 0x12)},
        {"tables past the end", at(15, 0x7f)},
        {"count past the end", at(11, 0x7f)},
        {"strings cut off", mo.substr(0, mo.size() - 3)},
        {"no final NUL", at(mo.size() - 1, 'x')},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that a reason left by an earlier row can't satisfy the
        // check.
        std::string error;
        EXPECT_FALSE(MoCatalog::Parse(c.bytes, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    EXPECT_FALSE(MoCatalog::Load(std::string(BRENVIK_TEST_CATALOGS) + "/no-such.mo"));
}

// The probe's lines in an environment of only these variables (and PATH).
std::map<std::string, std::string> Probe(const std::vector<std::string>& environment) {
    // out[0] is the reading end, out[1] the writing end that becomes the child's standard output.
    // Failure gives an empty map, which matches no expected result.
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        std::vector<std::string> env = environment;
        env.push_back("PATH=/usr/bin:/bin");
        // These pointers refer into the strings of env, so env must not change once they are
        // taken. The null pointer marks the end of the array for execve.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // execve returns only on failure; the child then exits with 127 at once, without running
        // the test program's exit handlers.
        char* argv[] = {const_cast<char*>(BRENVIK_I18N_PROBE), nullptr};
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // read returns 0 only when no writing end is open, which is why the parent closed its own
    // before this loop.
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Waiting reaps the child. The status is not examined: a probe that fails to start shows up as
    // missing lines.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::map<std::string, std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first '=', so a value may contain more of them. Lines without one are
        // dropped.
        const auto eq = line.find('=');
        if (eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return lines;
}

// Whatever locales this machine has generated: a Chinese one that it lacks still gives Chinese.
TEST(ProgramTexts, EachLocaleGivesItsLanguage) {
    // Whole maps are compared, so a missing or an extra probe line fails as well as a wrong text.
    const std::map<std::string, std::string> english = {
        {"language", "en"},
        {"hint", "not a serial port"},
        {"image", "the file is empty"},
        {"system", "No such file or directory"},
    };
    const std::map<std::string, std::string> chinese = {
        {"language", "zh"},
        {"hint", "不是串口"},
        {"image", "文件为空(0字节)"},
        {"system", "没有那个文件或目录"},
    };
    struct Case {
        std::vector<std::string> environment;
        const std::map<std::string, std::string>* expected;
    };
    // The empty first row runs the probe with PATH alone. In the last row neither de nor fr has a
    // catalog, so zh_TW decides.
    const Case cases[] = {
        {{}, &english},
        {{"LANG=C"}, &english},
        {{"LANG=C.UTF-8"}, &english},
        {{"LANG=en_US.UTF-8"}, &english},
        {{"LANG=zh_CN.UTF-8", "LC_MESSAGES=C"}, &english},
        {{"LANG=C", "LANGUAGE=zh_CN"}, &english},
        {{"LANG=zh_CN.UTF-8"}, &chinese},
        {{"LANG=zh_TW.UTF-8"}, &chinese},
        {{"LANG=zh_HK.UTF-8"}, &chinese},
        {{"LANG=zh_SG.UTF-8"}, &chinese},
        {{"LC_ALL=zh_CN.UTF-8", "LANG=C"}, &chinese},
        {{"LANG=en_US.UTF-8", "LANGUAGE=zh_CN:en"}, &chinese},
        {{"LANG=de_DE.UTF-8", "LANGUAGE=fr:zh_TW"}, &chinese},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& e : c.environment) shown += e + " ";
        EXPECT_EQ(Probe(c.environment), *c.expected) << shown;
    }
}

}  // namespace
