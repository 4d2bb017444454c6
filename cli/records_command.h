// brenvik-flash --records: the records of upgrades read from the store, filtered, and written
// as a table for a person, CSV for a spreadsheet or JSON Lines for a program; with --summary
// what they add up to per image and per UTC day, in the same three forms.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "record.h"
#include "record_query.h"
#include "record_store.h"

namespace cli {

enum class RecordsFormat { Table, Csv, Jsonl };

// What the summary's JSON Lines name as their schema (docs/brenvik-records.schema.json
// describes those lines and the records' own).
inline constexpr const char* RECORDS_SUMMARY_SCHEMA = "brenvik-records-summary/1";

struct RecordsRequest {
    records::StoreSettings store;
    records::RecordQuery query;
    // None: a table when the output is a terminal, otherwise JSON Lines.
    std::optional<RecordsFormat> format;
    bool summary = false;
    std::string outputFile;  // written instead of `out` (created or emptied); empty: `out`
};

// Reads the store, writes what the request asks for to `out` (or its file), says on `err` why
// when it cannot. 0, also for no matching record; EXIT_RECORDS_UNREADABLE when the store (or
// a named records file that is not there) cannot be read or the output cannot be written
// whole (a full disk, a closed pipe): an export cut short must not look like a whole one.
int RunRecords(const RecordsRequest& request, std::FILE* out, std::FILE* err);

// A database's address as it may be shown: without a user name and password before the host
// ("postgresql://u:secret@db/x" is "postgresql://db/x") and without the parameters after a '?'
// (where a password may be too).
std::string RedactedAddress(const std::string& address);

// The pieces, each a whole output.
std::string RecordsCsv(const std::vector<records::Record>& rows);    // mark, header, a line each
std::string RecordsJsonl(const std::vector<records::Record>& rows);  // records::ToJsonLine each
std::string SummaryCsv(const records::Summary& summary);             // mark, header, images, days
std::string SummaryJsonl(const records::Summary& summary);
// Lines (without their line ends) no wider than `columns`: only whole characters, a text cut
// short ends in "…"; columns that do not fit are left out, the least needed first.
std::vector<std::string> RecordsTable(const std::vector<records::Record>& rows, int columns);
std::vector<std::string> SummaryTable(const records::Summary& summary, int columns);

}  // namespace cli
