/*
 * Builds CSV by way of JSON: a record is written with ToJsonLine, parsed back into an ordered
 * object, and its keys become the header or its values a line. String values go through CsvText,
 * the others through CsvPlain, and both end in Quoted, so CsvLine only joins finished cells.
 */
#include "record_csv.h"

#include <nlohmann/json.hpp>

#include "record_json.h"
#include "safe_text.h"

namespace records {
namespace {

bool NeedsQuotes(std::string_view cell) { return cell.find_first_of(",\"\r\n") != std::string_view::npos; }

std::string Quoted(std::string_view cell) {
    if (!NeedsQuotes(cell)) return std::string(cell);
    std::string out = "\"";
    for (const char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The record's fields in ToJsonLine's order and spelling, without the line's schema: one
// list of fields for both exports.
nlohmann::ordered_json Fields(const Record& record) {
    auto j = nlohmann::ordered_json::parse(ToJsonLine(record));
    j.erase("schema");
    return j;
}

}  // namespace

std::string CsvText(std::string_view text) {
    std::string valid;
    valid.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = safe_text::Utf8SequenceLength(text, i);
        if (n == 0) {
            valid += "\xEF\xBF\xBD";
            // Skips one byte only, so a valid character right after a broken one is kept.
            ++i;
        } else {
            valid.append(text.substr(i, n));
            i += n;
        }
    }
    // Comes before the quoting, so the mark lands inside the quotes: =1,2 becomes "'=1,2".
    if (!valid.empty() && std::string_view("=+-@\t\r'").find(valid.front()) != std::string_view::npos)
        valid.insert(valid.begin(), '\'');
    return Quoted(valid);
}

std::string CsvPlain(std::string_view cell) { return Quoted(cell); }

std::string CsvLine(const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ',';
        out += cells[i];
    }
    return out + "\r\n";
}

std::string RecordCsvHeader() {
    std::vector<std::string> cells;
    // Matches the lines only while ToJsonLine writes the same keys for an empty record. Named
    // because items() refers to the object during the loop.
    const auto fields = Fields(Record{});
    for (const auto& [key, value] : fields.items()) cells.push_back(CsvPlain(key));
    return CsvLine(cells);
}

std::string RecordCsvLine(const Record& record) {
    std::vector<std::string> cells;
    const auto fields = Fields(record);
    for (const auto& [key, value] : fields.items()) {
        if (value.is_string()) {
            cells.push_back(CsvText(value.get_ref<const std::string&>()));
        } else {
            // A number -1 stays -1 here; CsvText would make it '-1.
            cells.push_back(CsvPlain(value.dump()));
        }
    }
    return CsvLine(cells);
}

}  // namespace records
