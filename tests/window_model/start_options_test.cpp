/*
 * Feeds argument lists to ParseStartOptions and compares the fields of the StartOptions it
 * returns, first for accepted spellings, then for the error text that bad input leaves in the
 * result.
 */
#include "start_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using window_model::ParseStartOptions;
using window_model::StartOptions;

// The forms a Windows shell and a desktop pass: switches after '/' in any case, drive paths as
// the firmware, COM ports by name.
TEST(StartOptions, ReadsTheFormsEveryPlatformPasses) {
    const StartOptions o =
        ParseStartOptions({"/embedding", "--port", "COM7", "--port=\\\\.\\COM12", "C:\\fw\\固件.selk"}, true);
    EXPECT_TRUE(o.error.empty()) << o.error;
    EXPECT_TRUE(o.embedding);
    EXPECT_FALSE(o.automation);
    EXPECT_EQ(o.ports, (std::vector<std::string>{"COM7", "\\\\.\\COM12"}));
    EXPECT_EQ(o.firmwareFile, "C:\\fw\\固件.selk");
    EXPECT_TRUE(ParseStartOptions({"-AUTOMATION"}, true).automation);
}

TEST(StartOptions, RefusesWhatItCannotUseAndNamesTheFirstFault) {
    struct Case {
        std::vector<std::string> args;
        bool strict;
        std::string error;
    };
    // With two files and --bogus, the second file comes first, so its message wins. Strict off
    // lets --bogus pass without an error.
    const Case cases[] = {
        {{"--port"}, true, "--port needs a device path"},
        {{"--port="}, true, "--port needs a device path"},
        {{"a.selk", "b.selk", "--bogus"}, true, "more than one firmware file: b.selk"},
        {{"--bogus"}, true, "unknown argument: --bogus"},
        {{"--bogus"}, false, ""},
        {{"-Embeddings"}, true, "unknown argument: -Embeddings"},
    };
    // A case needs at least one argument, because front() on an empty vector is undefined.
    for (const Case& c : cases) EXPECT_EQ(ParseStartOptions(c.args, c.strict).error, c.error) << c.args.front();
}

}  // namespace
