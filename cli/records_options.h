// The options of brenvik-flash --records, and the request they make. The store's options
// (--records-file, --records-to) and --board-serial name the same things when flashing: each
// is added here only when the program has not added it already, and read back by its name.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "records_command.h"

namespace cli {

// What the options are parsed into; read by RecordsRequestOf.
struct RecordsOptions {
    bool asked = false;  // --records
    std::string format;
    bool summary = false;
    std::string since;
    std::string until;
    std::vector<std::string> outcomes;
    std::string imageSha256;
    std::string outputFile;
};

// Adds --records and its options to `app`.
void AddRecordsOptions(CLI::App& app, RecordsOptions& options);

// After parsing: throws CLI::ValidationError for options that do not go with --records or
// that only go with it, and for filters it cannot read. `firmware`: the positional argument.
void CheckRecordsOptions(const CLI::App& app, const RecordsOptions& options, const std::string& firmware);

// The request of the parsed options (CheckRecordsOptions passed), the line's database from
// --records-to or else BRENVIK_RECORDS, --port as filters of ports.
RecordsRequest RecordsRequestOf(const CLI::App& app, const RecordsOptions& options);

}  // namespace cli
