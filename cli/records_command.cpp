/*
 * Reads upgrade records from a local file or a shared database, drops those the query does not
 * match, and writes the rest, or their summary, as a table, CSV or JSON Lines. RunRecords drives
 * it in a fixed order: read the store, filter, open the output, choose the format, write, then
 * flush and close. Both tables go through FitTable, which measures, shrinks and drops columns
 * until the lines fit the width asked for. Failures end in one message on the error stream and
 * EXIT_RECORDS_UNREADABLE, but for a closed pipe, which gives the status alone.
 */
#include "records_command.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "board_report.h"
#include "console.h"
#include "exit_status.h"
#include "live_text.h"
#include "record_csv.h"
#include "record_json.h"
#include "records_path.h"
#include "safe_text.h"

// After the system's headers: it defines the macro _().
#include "i18n.h"

namespace cli {
namespace {

using records::Record;
using records::Summary;
using records::SummaryRow;

// Seconds with `decimals` digits after the point, whatever the locale says of decimal points.
std::string Seconds(double seconds, int decimals) {
    // std::to_chars ignores the locale and writes no terminating zero, so the string is bounded by
    // end.ptr. 12.34 with one decimal gives "12.3".
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, decimals);
    return std::string(text, end.ptr);
}

// The count is in thousandths of a second: 12340 becomes 12.34. A record without an upgrade time
// gives nothing, which the table shows as "-".
std::optional<double> TimeOf(const Record& r) {
    const auto t = records::UpgradeTime(r);
    if (!t) return std::nullopt;
    return static_cast<double>(t->count()) / 1000.0;
}

// "2027-01-03 19:04:05" of UtcText's "2027-01-03T19:04:05.123Z".
std::string ShortTime(records::TimePoint when) {
    // The first 19 characters end with the seconds, which drops ".123Z"; index 10 is then the "T"
    // between date and time.
    std::string t = records::UtcText(when).substr(0, 19);
    t[10] = ' ';
    return t;
}

// --- The table ---

struct Column {
    std::string header;
    // One cell a row. The columns of a table must hold equally many, since FitTable takes the
    // number of rows from the first column and indexes the others by it.
    std::vector<std::string> cells;
    int minWidth = 0;  // cut no shorter; the natural width when it is never cut
    // When false, FitTable replaces minWidth by the natural width, so the 0 given for such columns
    // has no effect.
    bool shrinks = false;
    bool right = false;  // numbers
};

// `text` cut to at most `width` columns of whole characters, "…" at the end when cut.
std::string Cut(const std::string& text, int width) {
    if (DisplayWidth(text) <= width) return text;
    std::string out;
    int used = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = safe_text::Utf8SequenceLength(text, i);
        // A length of 0 means no valid UTF-8 sequence starts here; stepping one byte on keeps the
        // loop moving over broken text.
        if (n == 0) n = 1;
        const std::string ch = text.substr(i, n);
        const int w = DisplayWidth(ch);
        // One column is kept back for the "…": "firmware" cut to 5 takes "firm" (4 columns), stops
        // at "w" and becomes "firm…".
        if (used + w > width - 1) break;
        out += ch;
        used += w;
        i += n;
    }
    // With no width at all there is no room even for the "…", and the result is empty.
    return width >= 1 ? out + "…" : out;
}

std::string Padded(const std::string& text, int width, bool right) {
    // A text wider than `width` gets no blanks; without the max, the negative difference would
    // turn into a huge size_t.
    const std::string blanks(static_cast<std::size_t>(std::max(0, width - DisplayWidth(text))), ' ');
    return right ? blanks + text : text + blanks;
}

// The columns fitted to `width`: the fewest columns left out, in `dropOrder` (indexes), such
// that the others fit once those in `shrinkOrder` have given up columns, each down to its
// narrowest before the next one starts; those in `lastShrinks` give up columns too, but only
// when no column is left to leave out.
std::vector<std::string> FitTable(std::vector<Column> columns, const std::vector<std::size_t>& dropOrder,
                                  std::vector<std::size_t> shrinkOrder, const std::vector<std::size_t>& lastShrinks,
                                  int width) {
    constexpr int GAP = 2;
    std::vector<int> natural(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        int w = DisplayWidth(columns[i].header);
        for (const auto& c : columns[i].cells) w = std::max(w, DisplayWidth(c));
        natural[i] = w;
        // The narrowest width never exceeds the natural one, so what a column can give up in `fit`
        // is never negative. A column with a minimum of 10 whose widest text takes 6 keeps 6.
        columns[i].minWidth = columns[i].shrinks ? std::min(columns[i].minWidth, w) : w;
    }
    std::vector<bool> shown(columns.size(), true);
    std::vector<int> widths;
    // The widths with the shown columns, those in `order` shrunk as far as needed; true when
    // the table fits.
    const auto fit = [&](const std::vector<std::size_t>& order) {
        // Each attempt starts again from the natural widths, so that the room freed by a column
        // left out goes back to those shrunk in the attempt before.
        widths = natural;
        int total = 0, count = 0;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (!shown[i]) continue;
            total += widths[i];
            ++count;
        }
        // Gaps stand only between shown columns: four columns take three gaps, 6 characters.
        total += GAP * std::max(0, count - 1);
        for (std::size_t i : order) {
            if (total <= width) break;
            if (!shown[i]) continue;
            // A column gives what is still missing or all it has above its minimum, whichever is
            // less. For 90 columns on a width of 80, a column of 15 with minimum 10 gives 5, and
            // the next in the order has to find the other 5.
            const int give = std::min(total - width, widths[i] - columns[i].minWidth);
            widths[i] -= give;
            total -= give;
        }
        return total <= width;
    };
    bool fits = fit(shrinkOrder);
    // Columns go one at a time, with a new fit after each, so dropping stops at the first set that
    // fits. `shown` keeps the earlier drops.
    for (std::size_t d : dropOrder) {
        if (fits) break;
        shown[d] = false;
        fits = fit(shrinkOrder);
    }
    if (!fits) {
        // Reached only once all of `dropOrder` is gone. The last columns to shrink are appended,
        // so the usual ones still give up their room first.
        shrinkOrder.insert(shrinkOrder.end(), lastShrinks.begin(), lastShrinks.end());
        fit(shrinkOrder);
    }
    // What is still too wide (a terminal narrower than the narrowest table) is cut at its end.
    const std::size_t rows = columns.empty() ? 0 : columns.front().cells.size();
    std::vector<std::string> lines;
    // Row 0 is the header, so row r shows cell r - 1; with no cells the header is still written.
    for (std::size_t r = 0; r <= rows; ++r) {
        std::string line;
        bool first = true;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (!shown[i]) continue;
            if (!first) line += std::string(GAP, ' ');
            first = false;
            const std::string& text = r == 0 ? columns[i].header : columns[i].cells[r - 1];
            // Cut before padding, so that each cell takes exactly its column's width and the next
            // column lines up. Numbers are set to the right, their header to the left.
            line += Padded(Cut(text, widths[i]), widths[i], columns[i].right && r > 0);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(Cut(line, width));
    }
    return lines;
}

// A text from outside, for the terminal: no control character can act there.
std::string Shown(const std::string& text) { return safe_text::Printable(text); }

// The mark shares the outcome's column, which RecordsTable neither drops nor shrinks, so a suspect
// upgrade is not hidden by leaving a column out.
std::string OutcomeCell(const Record& r) {
    std::string text = OutcomeText(r.outcome);
    if (r.suspect) text += _(", suspect");
    return text;
}

std::string Count(std::size_t n) { return std::to_string(n); }

// A missing median is "-" in the table, null in JSON and an empty field in CSV, so that it cannot
// be read as a time of zero.
std::string MedianCell(const SummaryRow& row) { return row.medianSeconds ? Seconds(*row.medianSeconds, 1) : "-"; }

// --- CSV and JSON Lines of the summary ---

std::string JsonMedian(const SummaryRow& row) { return row.medianSeconds ? Seconds(*row.medianSeconds, 3) : "null"; }

std::string SummaryJsonLine(const char* by, const SummaryRow& row) {
    std::string line = std::string("{\"schema\":\"") + RECORDS_SUMMARY_SCHEMA + "\",\"by\":\"" + by + "\"";
    // Compared as a std::string because `by` is a plain pointer: == on it would compare addresses,
    // not text.
    if (std::string(by) == "day") {
        line += ",\"day\":\"" + row.day + "\"";
    } else {
        line += ",\"image_sha256\":" + safe_text::JsonString(row.imageSha256) +
                ",\"image_name\":" + safe_text::JsonString(row.imageName);
    }
    line += ",\"upgrades\":" + Count(row.upgrades) + ",\"passed\":" + Count(row.passed) + ",\"failed\":" +
            Count(row.failed) + ",\"suspect\":" + Count(row.suspect) + ",\"median_seconds\":" + JsonMedian(row) + "}\n";
    return line;
}

std::string SummaryCsvLine(const char* by, const SummaryRow& row) {
    using records::CsvPlain;
    using records::CsvText;
    // The order of these nine fields must stay that of the header in SummaryCsv. Image and day
    // rows share that header, the first field telling them apart.
    return records::CsvLine({CsvPlain(by), CsvPlain(row.day), CsvText(row.imageSha256), CsvText(row.imageName),
                             Count(row.upgrades), Count(row.passed), Count(row.failed), Count(row.suspect),
                             row.medianSeconds ? Seconds(*row.medianSeconds, 3) : ""});
}

// `text` with every copy of the line's database address in it redacted.
std::string WithoutCredentials(std::string text, const records::StoreSettings& settings) {
    // An empty address would be found at every position, and the loop below would never end.
    if (settings.remote.empty()) return text;
    const std::string shown = RedactedAddress(settings.remote);
    // The search goes on after the text just put in. An address with nothing to redact is replaced
    // by itself, and searching from the same place again would find it for ever.
    for (std::size_t at = text.find(settings.remote); at != std::string::npos;
         at = text.find(settings.remote, at + shown.size()))
        text.replace(at, settings.remote.size(), shown);
    return text;
}

// The database is named in words only, so its address does not get into a message by this way.
std::string StoreName(const records::StoreSettings& settings) {
    if (!settings.remote.empty()) return _("the line's database");
    return safe_text::Printable(settings.localPath.empty() ? records::DefaultRecordsPath() : settings.localPath);
}

}  // namespace

std::string RedactedAddress(const std::string& address) {
    // Without a '?' find gives npos, and substr then takes the whole address.
    std::string out = address.substr(0, address.find('?'));
    const std::size_t scheme = out.find("://");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t hostEnd = out.find('/', hostStart);
    const std::size_t at = out.rfind('@', hostEnd == std::string::npos ? out.size() : hostEnd);
    if (at != std::string::npos && at >= hostStart) out.erase(hostStart, at + 1 - hostStart);
    return out;
}

// RunRecords writes the same mark, header and lines piece by piece instead of calling this, to
// spare the memory; a change to the layout has to be made in both places.
std::string RecordsCsv(const std::vector<Record>& rows) {
    std::string out(records::CSV_BYTE_ORDER_MARK);
    out += records::RecordCsvHeader();
    for (const Record& r : rows) out += records::RecordCsvLine(r);
    return out;
}

// RunRecords has its own loop for this form too, with the same line end after each record.
std::string RecordsJsonl(const std::vector<Record>& rows) {
    std::string out;
    for (const Record& r : rows) out += records::ToJsonLine(r) + "\n";
    return out;
}

std::string SummaryCsv(const Summary& summary) {
    std::string out(records::CSV_BYTE_ORDER_MARK);
    out += records::CsvLine({"summary", "day", "image_sha256", "image_name", "upgrades", "passed", "failed", "suspect",
                             "median_seconds"});
    // Image rows come before day rows, as in SummaryJsonl and SummaryTable.
    for (const SummaryRow& row : summary.byImage) out += SummaryCsvLine("image", row);
    for (const SummaryRow& row : summary.byDay) out += SummaryCsvLine("day", row);
    return out;
}

std::string SummaryJsonl(const Summary& summary) {
    std::string out;
    for (const SummaryRow& row : summary.byImage) out += SummaryJsonLine("image", row);
    for (const SummaryRow& row : summary.byDay) out += SummaryJsonLine("day", row);
    return out;
}

std::vector<std::string> RecordsTable(const std::vector<Record>& rows, int columns) {
    // The values are both the order on the screen, from left to right, and the indexes in the
    // lists given to FitTable; COUNT is the number of columns.
    enum { STARTED, PORT, SLOT, SERIAL, IMAGE, SHA, OUTCOME, TIME, MACHINE, REASON, COUNT };
    std::vector<Column> table(COUNT);
    table[STARTED] = {_("started (UTC)"), {}, 0, false, false};
    table[PORT] = {_("port"), {}, 12, true, false};
    table[SLOT] = {_("slot"), {}, 4, true, false};
    table[SERIAL] = {_("board serial"), {}, 8, true, false};
    table[IMAGE] = {_("image"), {}, 8, true, false};
    table[SHA] = {_("SHA-256"), {}, 0, false, false};
    table[OUTCOME] = {_("outcome"), {}, 0, false, false};
    table[TIME] = {_("time (s)"), {}, 0, false, true};
    table[MACHINE] = {_("machine"), {}, 6, true, false};
    table[REASON] = {_("reason"), {}, 10, true, false};
    for (const Record& r : rows) {
        const auto t = TimeOf(r);
        table[STARTED].cells.push_back(ShortTime(r.startedUtc));
        // A record with no port but an announced service is shown by its service and host; with
        // neither, the cell is empty.
        table[PORT].cells.push_back(Shown(r.port.empty() && !r.networkService.empty()
                                              ? AnnouncedName(r.networkService, r.networkHost)
                                              : r.port));
        table[SLOT].cells.push_back(Shown(r.slotLabel));
        table[SERIAL].cells.push_back(Shown(r.boardSerial));
        table[IMAGE].cells.push_back(Shown(r.imageName));
        // Shortened before FitTable measures it, so the column's natural width is that of the
        // prefix or the header, not of the whole hash.
        table[SHA].cells.push_back(Shown(r.imageSha256.substr(0, records::MIN_SHA256_PREFIX)));
        table[OUTCOME].cells.push_back(OutcomeCell(r));
        table[TIME].cells.push_back(t ? Seconds(*t, 1) : "-");
        table[MACHINE].cells.push_back(Shown(r.machine));
        table[REASON].cells.push_back(Shown(r.reason));
    }
    // Left out first: what says least of which board got which image with what result.
    return FitTable(std::move(table), {MACHINE, REASON, SHA, SLOT, TIME, IMAGE, PORT, SERIAL},
                    {REASON, MACHINE, PORT}, {IMAGE, SLOT, SERIAL}, columns);
}

std::vector<std::string> SummaryTable(const Summary& summary, int columns) {
    // `from` is the index of the first of the five number columns: 2 after image and hash, 1 after
    // the day. The cells are filled in the order numberColumns lists the headers.
    const auto numbers = [](std::vector<Column>& t, const std::vector<SummaryRow>& rows, std::size_t from) {
        for (const SummaryRow& row : rows) {
            t[from].cells.push_back(Count(row.upgrades));
            t[from + 1].cells.push_back(Count(row.passed));
            t[from + 2].cells.push_back(Count(row.failed));
            t[from + 3].cells.push_back(Count(row.suspect));
            t[from + 4].cells.push_back(MedianCell(row));
        }
    };
    // Makes new columns at each call, since each table moves them into itself and fills them with
    // its own cells.
    const auto numberColumns = [] {
        return std::vector<Column>{{_("upgrades"), {}, 0, false, true},
                                   {_("passed"), {}, 0, false, true},
                                   {_("failed"), {}, 0, false, true},
                                   {_("suspect"), {}, 0, false, true},
                                   {_("median (s)"), {}, 0, false, true}};
    };
    std::vector<std::string> lines;
    {
        std::vector<Column> t{{_("image"), {}, 8, true, false}, {_("SHA-256"), {}, 0, false, false}};
        for (const SummaryRow& row : summary.byImage) {
            t[0].cells.push_back(Shown(row.imageName));
            t[1].cells.push_back(Shown(row.imageSha256.substr(0, records::MIN_SHA256_PREFIX)));
        }
        for (Column& c : numberColumns()) t.push_back(std::move(c));
        numbers(t, summary.byImage, 2);
        lines.push_back(Cut(_("By image:"), columns));
        // Index 1 is the hash, 2 the upgrades and 6 the median. Passed, failed and suspect always
        // stay, and the image name shrinks, down to 8, only when those three are gone.
        for (std::string& l : FitTable(std::move(t), {1, 2, 6}, {}, {0}, columns)) lines.push_back(std::move(l));
    }
    lines.emplace_back();
    {
        std::vector<Column> t{{_("day (UTC)"), {}, 0, false, false}};
        for (const SummaryRow& row : summary.byDay) t[0].cells.push_back(row.day);
        for (Column& c : numberColumns()) t.push_back(std::move(c));
        numbers(t, summary.byDay, 1);
        lines.push_back(Cut(_("By day:"), columns));
        // Here 1 is the upgrades and 5 the median, as there is no hash column; nothing shrinks,
        // because a shortened day or number would mislead.
        for (std::string& l : FitTable(std::move(t), {1, 5}, {}, {}, columns)) lines.push_back(std::move(l));
    }
    return lines;
}

int RunRecords(const RecordsRequest& request, std::FILE* out, std::FILE* err) {
    const auto fail = [err](int status, const std::string& text) {
        std::fprintf(err, "brenvik-flash: %s\n", text.c_str());
        std::fflush(err);
        return status;
    };
    std::vector<Record> all;
    if (request.store.remote.empty()) {
        // Reading makes no file: a records file named that is not there is an error (a wrong
        // name), the default one not yet there only means no upgrade was recorded.
        const std::string path =
            request.store.localPath.empty() ? records::DefaultRecordsPath() : request.store.localPath;
        // With an error code exists does not throw; a path that cannot be looked at counts as not
        // there.
        std::error_code ec;
        const bool there = !path.empty() && std::filesystem::exists(std::filesystem::u8path(path), ec);
        if (!there && !request.store.localPath.empty())
            return fail(EXIT_RECORDS_UNREADABLE,
                        i18n::Fill(_("cannot read the records: there is no file {0}"), {safe_text::Printable(path)}));
        if (path.empty())
            return fail(EXIT_RECORDS_UNREADABLE,
                        _("cannot read the records: the environment names no state directory; give --records-file"));
        // A default file not there yet leaves `all` empty and the run goes on: the output is made
        // as for no records, and the status is 0.
        if (there) {
            std::string error;
            if (!records::ReadRecords(request.store, all, error))
                return fail(EXIT_RECORDS_UNREADABLE, i18n::Fill(_("cannot read the records of {0}: {1}"),
                                                                {StoreName(request.store), safe_text::Printable(error)}));
        }
    } else {
        std::string error;
        // The address is redacted in the raw error, before Printable, which could alter the text
        // so that the address no longer matches.
        if (!records::ReadRecords(request.store, all, error))
            return fail(EXIT_RECORDS_UNREADABLE,
                        i18n::Fill(_("cannot read the records of {0}: {1}"),
                                   {StoreName(request.store),
                                    safe_text::Printable(WithoutCredentials(error, request.store))}));
    }
    // Filtered in place: a year of a busy line is millions of records, kept once.
    const std::size_t stored = all.size();
    std::vector<Record> rows = std::move(all);
    std::erase_if(rows, [&request](const Record& r) { return !records::Matches(request.query, r); });

    std::FILE* target = out;
    // Set only for a file opened here, which has to be closed here; `out` belongs to the caller
    // and is only flushed.
    std::FILE* opened = nullptr;
    // Opening empties the file, so it comes after the store has been read: a failed read leaves an
    // earlier export as it was.
    if (!request.outputFile.empty()) {
#ifdef _WIN32
        opened = _wfopen(std::filesystem::u8path(request.outputFile).wstring().c_str(), L"wb");
#else
        opened = std::fopen(request.outputFile.c_str(), "wb");
#endif
        if (!opened)
            return fail(EXIT_RECORDS_UNREADABLE, i18n::Fill(_("cannot write {0}: {1}"),
                                                       {safe_text::Printable(request.outputFile),
                                                        safe_text::Printable(std::generic_category().message(errno))}));
        target = opened;
    }
    // False whenever a file is named, even with `out` on a terminal, so a file gets JSON Lines
    // unless a format was asked for.
    const bool terminal = !opened && IsTerminal(out);
    const RecordsFormat format =
        request.format.value_or(terminal ? RecordsFormat::Table : RecordsFormat::Jsonl);
#ifdef _WIN32
    // CSV's line ends and the JSON Lines' are written as they are: text mode would make CR LF
    // of every LF (and CR CR LF of the CSV's).
    if (format != RecordsFormat::Table) _setmode(_fileno(target), _O_BINARY);
#endif
    // Written as it is made, a record at a time: the export's size is not held twice.
    bool written = true;
    int writeError = 0;
    const auto put = [&](const std::string& bytes) {
        // After the first failure nothing more is written, and the errno of that failure is kept
        // for the message.
        if (written && std::fwrite(bytes.data(), 1, bytes.size(), target) != bytes.size()) {
            written = false;
            writeError = errno;
        }
    };
    if (format == RecordsFormat::Table) {
        // Without a terminal there is no width to ask for, so a table sent to a file or a pipe is
        // laid out for 120 columns.
        const int width = terminal ? TerminalWidth(out) : 120;
        std::vector<std::string> lines;
        // Tested before the empty case: a summary of no records is still a table, with its
        // headings alone.
        if (request.summary) {
            lines = SummaryTable(records::Summarize(rows), width);
        } else if (rows.empty()) {
            lines.push_back(i18n::Fill(stored == 0 ? _("no records in {0}") : _("none of the {1} records in {0} match"),
                                       {StoreName(request.store), std::to_string(stored)}));
        } else {
            lines = RecordsTable(rows, width);
            lines.push_back(Counted(static_cast<long long>(rows.size()), "{0} record", "{0} records"));
        }
        for (const std::string& l : lines) put(l + "\n");
    } else if (request.summary) {
        put(format == RecordsFormat::Csv ? SummaryCsv(records::Summarize(rows)) : SummaryJsonl(records::Summarize(rows)));
    } else if (format == RecordsFormat::Csv) {
        put(std::string(records::CSV_BYTE_ORDER_MARK) + records::RecordCsvHeader());
        for (const Record& r : rows) put(records::RecordCsvLine(r));
    } else {
        for (const Record& r : rows) put(records::ToJsonLine(r) + "\n");
    }
    // fwrite may only have filled the buffer, so an error such as a full disk can first show here.
    // An earlier error is not overwritten.
    if (std::fflush(target) != 0 && written) {
        written = false;
        writeError = errno;
    }
    // The file is closed even after a failed write, because `written` is tested last; closing can
    // itself report that data was lost.
    if (opened && std::fclose(opened) != 0 && written) {
        written = false;
        writeError = errno;
    }
    // A reader that went away (brenvik-flash --records | head) knows it: only the status says
    // that the export is not whole.
    if (!written && writeError == EPIPE) return EXIT_RECORDS_UNREADABLE;
    if (!written)
        return fail(EXIT_RECORDS_UNREADABLE,
                    i18n::Fill(_("cannot write the records to {0}: {1}"),
                               {opened ? safe_text::Printable(request.outputFile) : std::string(_("the standard output")),
                                std::generic_category().message(writeError)}));
    return 0;
}

}  // namespace cli
