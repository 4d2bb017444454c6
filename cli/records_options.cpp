/*
 * Registers the options of --records, checks them after parsing and turns them into a
 * RecordsRequest. Most values land in the fields of RecordsOptions; the store's options, --port
 * and --board-serial are read back from the CLI::App by name through Values and Value. Time
 * bounds, outcomes and hash prefixes stay plain text until RecordsRequestOf reads them, and a bad
 * one ends in a CLI::ValidationError. The outcome codes come from one list, so the help text and
 * the check of --outcome agree.
 */
#include "records_options.h"

#include <algorithm>

#include "board_report.h"
#include "i18n.h"
#include "outcome_codes.h"

namespace cli {
namespace {

// Every outcome code a record can carry.
std::vector<std::string> OutcomeCodes() {
    using upgrade::Outcome;
    std::vector<std::string> codes;
    // Listed by hand: an outcome left out here would be missing from the help and refused by
    // --outcome, though records may carry it.
    for (Outcome o : {Outcome::Succeeded, Outcome::NoResponse, Outcome::FinalRequestLost, Outcome::DeviceFailed,
                      Outcome::CommunicationFault, Outcome::PortLost, Outcome::LineUnreliable, Outcome::Stuck,
                      Outcome::NoBlockRequest, Outcome::EndedEarly, Outcome::Interrupted, Outcome::NotStarted})
        codes.emplace_back(upgrade::OutcomeName(o));
    // These codes have no Outcome value. Filters are compared as exact text, so the spelling
    // matters.
    for (const char* c : {"cannot open", "firmware file", HELD_OUTCOME}) codes.emplace_back(c);
    return codes;
}

// A separator goes in only once out holds something: a, b and c give "a, b, c", and an empty list
// gives an empty text.
std::string Joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += (out.empty() ? "" : ", ") + t;
    return out;
}

// The values given for an option that this file or the program added, by name.
std::vector<std::string> Values(const CLI::App& app, const std::string& name) {
    const CLI::Option* option = app.get_option_no_throw(name);
    // An option the program never added and one the user left out look the same to callers: no
    // values.
    if (!option || option->count() == 0) return {};
    return option->results();
}

// The last value counts. An empty text means not given, or given as an empty text.
std::string Value(const CLI::App& app, const std::string& name) {
    const auto values = Values(app, name);
    return values.empty() ? std::string() : values.back();
}

// The options of flashing that --records leaves no room for.
constexpr const char* FLASHING_ONLY[] = {"--watch", "--watch-network", "--watch-glob", "--count", "--quiet",
                                         "--json", "--list-ports", "--simulate", "--paced", "--strict-line",
                                         "--trace", "--verbose", "--sim-flash-ms"};
// --records-file, --records-to, --board-serial and --port stand in neither list, because they mean
// something with and without --records.
constexpr const char* RECORDS_ONLY[] = {"--format", "--summary", "--since", "--until", "--outcome", "--image-sha256",
                                        "--output"};

}  // namespace

// The options keep references to the fields of `o`, so it must outlive the parsing. Call this
// after the program has added its own options: CLI11 throws when a name is added twice, and only
// the lookups below avoid that.
void AddRecordsOptions(CLI::App& app, RecordsOptions& o) {
    app.add_flag("--records", o.asked,
                 _("flash nothing: write the records of past upgrades (each upgrade of the window, the flasher and "
                   "the station leaves one) from the store, oldest first, those that pass every filter given "
                   "(--since, --until, --outcome, --image-sha256, --port, --board-serial); a table on a terminal, "
                   "otherwise JSON Lines, see --format; status 11 when the records cannot be read"));
    // Without --format the field stays empty, which RecordsRequestOf takes as no choice made.
    app.add_option("--format", o.format,
                   _("with --records: table (columns fitted to the terminal), csv (RFC 4180, UTF-8 with a "
                     "byte-order mark, CR LF; a text that starts with = + - @ ' a tab or a CR gets a ' in front, "
                     "so that no spreadsheet runs it) or jsonl (one record a line, schema brenvik-records/1, "
                     "described by brenvik-records.schema.json in the documentation)"))
        ->check(CLI::IsMember({"table", "csv", "jsonl"}))
        ->type_name("FORMAT");
    app.add_flag("--summary", o.summary,
                 _("with --records: what the records that pass the filters add up to per image (SHA-256 and file "
                   "name) and per UTC day: upgrades, passed, failed, suspect (passed on a line that damaged data) "
                   "and the median time of the passed upgrades, in the same formats"));
    app.add_option("--since", o.since,
                   _("with --records: upgrades started at or after WHEN: a date, 2027-01-03 (that UTC day's "
                     "start), or an RFC 3339 time, 2027-01-03T08:00:00Z or 2027-01-03T16:00:00+08:00"))
        ->type_name("WHEN");
    app.add_option("--until", o.until,
                   _("with --records: upgrades started before WHEN; a date takes that whole UTC day in, a time "
                     "is the first moment left out"))
        ->type_name("WHEN");
    // A vector option of CLI11 would otherwise take the arguments after it as further values, so a
    // positional argument behind --outcome CODE would be swallowed. Each code needs its own
    // --outcome.
    app.add_option("--outcome", o.outcomes,
                   i18n::Fill(_("with --records: upgrades with this outcome (repeatable): {0}"), {Joined(OutcomeCodes())}))
        ->type_name("CODE")
        ->allow_extra_args(false);
    app.add_option("--image-sha256", o.imageSha256,
                   _("with --records: upgrades of the image whose SHA-256 starts with these 8 to 64 hex digits"))
        ->type_name("HEX");
    app.add_option("-o,--output", o.outputFile,
                   _("with --records: write to FILE (made anew) instead of the standard output, byte for byte "
                     "(a shell that re-encodes what it redirects cannot spoil a CSV file)"))
        ->type_name("FILE");
    // Named alike when flashing: added only when the program has not added them yet.
    if (!app.get_option_no_throw("--records-file")) {
        // Bound to no variable: the value stays in the option, where Value finds it by name
        // whichever code added it.
        app.add_option("--records-file")
            ->description(_("the local store of the records: an SQLite file (on Windows a JSON Lines file); default "
                            "records.sqlite3 (records.jsonl) next to the log file"))
            ->type_name("FILE");
    }
    if (!app.get_option_no_throw("--records-to")) {
        app.add_option("--records-to")
            ->description(_("a line's database of records, postgresql://...; default the environment variable "
                            "BRENVIK_RECORDS; --records reads from it"))
            ->type_name("URL");
    }
    if (!app.get_option_no_throw("--board-serial")) {
        app.add_option("--board-serial")
            ->description(_("the board's serial; with --records: only its upgrades"))
            ->type_name("SERIAL");
    }
}

void CheckRecordsOptions(const CLI::App& app, const RecordsOptions& o, const std::string& firmware) {
    if (!o.asked) {
        // app.count throws for a name that was never added, so each name in this list must be
        // registered by AddRecordsOptions.
        for (const char* name : RECORDS_ONLY) {
            if (app.count(name) > 0) throw CLI::ValidationError(i18n::Fill(_("{0} goes with --records"), {name}));
        }
        return;
    }
    if (!firmware.empty())
        throw CLI::ValidationError(_("--records reads the records and flashes nothing; leave out the firmware file"));
    // These names are added by the program, not here; the same rule of app.count holds, so an
    // option renamed there must be renamed in FLASHING_ONLY too.
    for (const char* name : FLASHING_ONLY) {
        if (app.count(name) > 0)
            throw CLI::ValidationError(i18n::Fill(_("--records reads the records; leave out {0}"), {name}));
    }
    for (const std::string& p : Values(app, "--port")) {
        if (p.empty()) throw CLI::ValidationError(_("--port needs a port or a pattern, not an empty text"));
    }
    RecordsRequestOf(app, o);  // throws for a filter it cannot read
}

// Runs once from CheckRecordsOptions, with the result dropped, just for its exceptions; it must
// therefore stay free of lasting effects.
RecordsRequest RecordsRequestOf(const CLI::App& app, const RecordsOptions& o) {
    RecordsRequest r;
    r.store.localPath = Value(app, "--records-file");
    r.store.remote = records::RemoteFromOptionOrEnvironment(Value(app, "--records-to"));
    // With no format given none of these match, and r.format keeps the value RecordsRequest starts
    // with.
    if (o.format == "table") r.format = RecordsFormat::Table;
    if (o.format == "csv") r.format = RecordsFormat::Csv;
    if (o.format == "jsonl") r.format = RecordsFormat::Jsonl;
    r.summary = o.summary;
    r.outputFile = o.outputFile;
    std::string error;
    // Turns a failed parse into an exception that names the option. `which` tells the parser the
    // end of the range, since a date reads differently at each: --since 2027-01-03 begins with
    // that UTC day, --until 2027-01-03 still takes the whole day in.
    const auto bound = [&error](const std::string& text, records::TimeBound which, const char* name) {
        records::TimePoint when;
        if (!records::ParseTimeBound(text, which, when, error))
            throw CLI::ValidationError(std::string(name) + ": " + error);
        return when;
    };
    // An empty text sets no bound, so that side of the range stays open.
    if (!o.since.empty()) r.query.since = bound(o.since, records::TimeBound::Since, "--since");
    if (!o.until.empty()) r.query.until = bound(o.until, records::TimeBound::Until, "--until");
    const auto codes = OutcomeCodes();
    for (const std::string& c : o.outcomes) {
        // The match is exact, case included. A mistyped code is refused with the list of codes
        // instead of quietly finding no records.
        if (std::find(codes.begin(), codes.end(), c) == codes.end())
            throw CLI::ValidationError(
                i18n::Fill(_("--outcome {0}: no such outcome; the outcomes are {1}"), {c, Joined(codes)}));
    }
    r.query.outcomes = o.outcomes;
    // The parser runs only for a prefix that was given, and writes what it read straight into the
    // query.
    if (!o.imageSha256.empty() && !records::ParseSha256Prefix(o.imageSha256, r.query.imageSha256, error))
        throw CLI::ValidationError("--image-sha256: " + error);
    // Several ports or serials are all handed on; none given leaves the list empty.
    r.query.ports = Values(app, "--port");
    for (const std::string& s : Values(app, "--board-serial")) r.query.boardSerials.push_back(s);
    return r;
}

}  // namespace cli
