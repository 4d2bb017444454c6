// The records' table at every width a terminal may have: no line wider than it, whole
// characters only, the columns that say most kept longest; and the outputs' small rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "live_text.h"
#include "outcome_codes.h"
#include "record_json.h"
#include "record_query.h"
#include "records_command.h"
#include "safe_text.h"

namespace {

using records::Record;

Record Rec(const std::string& id, const std::string& started, const std::string& outcome) {
    Record r;
    r.id = id;
    records::ParseUtcText(started, r.startedUtc);
    r.endedUtc = r.startedUtc + std::chrono::milliseconds(12345);
    r.port = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    r.slotLabel = "槽 7";
    r.boardSerial = "SN-2027-000123";
    r.imageName = "飞控固件-v2.3.1-正式版.selk";
    r.imageSha256 = "3f9a0c1d2e4b5a697887a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5";
    r.outcome = outcome;
    r.machine = "line-3-station-west";
    r.reason = "IAP 块5校验失败，请重新升级!";
    return r;
}

std::vector<Record> Rows() {
    return {Rec("1", "2027-01-03T08:00:00.000Z", "flashed"), Rec("2", "2027-01-03T09:00:00.000Z", "device failure"),
            Rec("3", "2027-01-03T10:00:00.000Z", "line loses data")};
}

bool WholeUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = safe_text::Utf8SequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

class TableWidth : public testing::TestWithParam<int> {};

TEST_P(TableWidth, FitsWithWholeCharacters) {
    const int width = GetParam();
    for (const auto& lines : {cli::RecordsTable(Rows(), width), cli::SummaryTable(records::Summarize(Rows()), width)}) {
        for (const std::string& line : lines) {
            EXPECT_LE(cli::DisplayWidth(line), width) << line;
            EXPECT_TRUE(WholeUtf8(line)) << line;
            EXPECT_TRUE(line.empty() || line.back() != ' ') << "no blanks at a line's end: " << line;
        }
    }
    const auto table = cli::RecordsTable(Rows(), width);
    ASSERT_EQ(table.size(), 4u);
    if (width >= 40) {
        // The start and the outcome are never left out, nor cut.
        EXPECT_EQ(table[1].substr(0, 19), "2027-01-03 08:00:00");
        EXPECT_NE(table[2].find("device failure"), std::string::npos) << table[2];
        EXPECT_NE(table[3].find("line loses data"), std::string::npos) << table[3];
    }
    if (width >= 80) {
        EXPECT_NE(table[1].find("SN-2027-000123"), std::string::npos) << "the serial whole: " << table[1];
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, TableWidth, testing::Values(20, 24, 39, 40, 41, 60, 79, 80, 100, 119, 120, 160, 240));

TEST(Table, AWideTerminalShowsEveryColumnWhole) {
    const auto table = cli::RecordsTable(Rows(), 240);
    for (const char* header : {"started (UTC)", "port", "slot", "board serial", "image", "SHA-256", "outcome",
                               "time (s)", "machine", "reason"})
        EXPECT_NE(table[0].find(header), std::string::npos) << header;
    EXPECT_NE(table[1].find("飞控固件-v2.3.1-正式版.selk"), std::string::npos) << table[1];
    EXPECT_NE(table[2].find("IAP 块5校验失败，请重新升级!"), std::string::npos) << table[2];
    EXPECT_NE(table[1].find("12.3"), std::string::npos) << table[1];
    EXPECT_NE(table[1].find("3f9a0c1d "), std::string::npos) << "eight digits of the hash: " << table[1];
}

TEST(Table, ANameCutShortEndsInAnEllipsis) {
    const auto table = cli::RecordsTable(Rows(), 120);
    EXPECT_NE(table[1].find("…"), std::string::npos) << table[1];
}

TEST(Outputs, ThePassedCodeIsTheFlashersOwn) {
    EXPECT_STREQ(records::PASSED_OUTCOME, upgrade::OutcomeName(upgrade::Outcome::Succeeded));
}

TEST(Outputs, CsvStartsWithTheMarkAndJsonLinesAreTheRecordsLines) {
    const auto rows = Rows();
    const std::string csv = cli::RecordsCsv(rows);
    EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(cli::RecordsCsv({}).find("\r\n"), csv.find("\r\n")) << "the header alone when none match";
    std::string lines;
    for (const Record& r : rows) lines += records::ToJsonLine(r) + "\n";
    EXPECT_EQ(cli::RecordsJsonl(rows), lines);
    EXPECT_EQ(cli::RecordsJsonl({}), "");
}

TEST(Outputs, TheSummarysMedianIsInSecondsToTheMillisecond) {
    std::vector<Record> rows{Rec("1", "2027-01-03T08:00:00.000Z", "flashed")};
    const std::string csv = cli::SummaryCsv(records::Summarize(rows));
    EXPECT_NE(csv.find(",12.345\r\n"), std::string::npos) << csv;
    EXPECT_NE(cli::SummaryJsonl(records::Summarize(rows)).find("\"median_seconds\":12.345}"), std::string::npos);
}

struct AddressCase {
    const char* given;
    const char* shown;
};

class Redacted : public testing::TestWithParam<AddressCase> {};

TEST_P(Redacted, ShowsNoCredentials) { EXPECT_EQ(cli::RedactedAddress(GetParam().given), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Addresses, Redacted,
    testing::Values(AddressCase{"postgresql://db.line3/brenvik", "postgresql://db.line3/brenvik"},
                    AddressCase{"postgresql://station:s3cret@db.line3:5432/brenvik", "postgresql://db.line3:5432/brenvik"},
                    AddressCase{"postgresql://station@db.line3", "postgresql://db.line3"},
                    AddressCase{"postgresql://u:p%40ss@db/x", "postgresql://db/x"},
                    AddressCase{"postgresql://db/x?user=u&password=s3cret", "postgresql://db/x"},
                    AddressCase{"postgresql:///brenvik?host=/run/postgresql", "postgresql:///brenvik"}));

TEST(Records, AnUnreadableDatabaseIsToldWithoutItsPassword) {
    cli::RecordsRequest request;
    request.store.remote = "postgresql://station:s3cret@127.0.0.1:1/brenvik?password=0th3r-pw";
    request.format = cli::RecordsFormat::Jsonl;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    EXPECT_EQ(cli::RunRecords(request, out, err), upgrade::EXIT_RECORDS_UNREADABLE);
    std::rewind(err);
    char text[4096] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, err);
    const std::string said(text, n);
    EXPECT_NE(said.find("cannot read the records"), std::string::npos) << said;
    EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
    EXPECT_EQ(said.find("0th3r-pw"), std::string::npos) << said;
    EXPECT_EQ(std::ftell(out), 0L) << "nothing on the output";
    std::fclose(out);
    std::fclose(err);
}

}  // namespace
