// Records as CSV (RFC 4180) that a spreadsheet opens as it should: UTF-8 with the byte-order
// mark that spreadsheet programs on Windows take as the sign of UTF-8 (without it they read
// the Chinese texts in the machine's own code page), lines ended by CR LF, and no text from
// outside that a spreadsheet would run as a formula.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "record.h"

namespace records {

// What a CSV file starts with: U+FEFF in UTF-8.
inline constexpr std::string_view CSV_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// One text as a cell: valid UTF-8 (a byte that is not, as U+FFFD); a text that starts with
// = + - @ (a spreadsheet's formula), a tab, a carriage return or ' gets a ' in front, so that
// it stays a text and reading it back means taking one leading ' off; quoted in " (a " in it
// doubled) when it holds a comma, a quote, a CR or an LF.
std::string CsvText(std::string_view text);

// A cell written as it stands (our own numbers and times), quoted only when it must be.
std::string CsvPlain(std::string_view cell);

// Cells joined by commas, ended by CR LF. Each cell must already be one of the above.
std::string CsvLine(const std::vector<std::string>& cells);

// The header line: the records' field names, as the JSON Lines and the database name them, in
// the same order.
std::string RecordCsvHeader();

// One record as a line under that header: texts through CsvText, counts and times as they
// stand, `suspect` as true or false.
std::string RecordCsvLine(const Record& record);

}  // namespace records
