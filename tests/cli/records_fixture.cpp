// Writes the records that the export's tests read back into a store of the kind its path
// names (.jsonl: JsonlRecords, anything else: SqliteRecords), through the stores' own Write,
// and prints each as records::ToJsonLine on standard output: what the export must give back.
//
// Usage: records_fixture PATH
#include <cstdio>
#include <string>
#include <vector>

#include "jsonl_records.h"
#include "record_json.h"
#include "sqlite_records.h"

namespace {

using records::Record;

Record Upgrade(const char* id, const char* started, double seconds, const char* outcome, const char* image, char sha) {
    Record r;
    r.id = id;
    records::ParseUtcText(started, r.startedUtc);
    r.endedUtc = r.startedUtc + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    r.machine = "line-3";
    r.frontEnd = "station";
    r.frontEndVersion = "1.0.0.2";
    r.port = "/dev/ttyUSB0";
    r.usbId = "0403:6001";
    r.manufacturer = "FTDI";
    r.product = "FT232R USB UART";
    r.serialNumber = "A50285BI";
    r.byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    r.usbPath = "1-2.4:1.0";
    r.slotLabel = "1";
    r.boardSerial = "SN-0001";
    r.imageName = image;
    r.imageSize = 65536;
    r.imageBlocks = 128;
    r.imageSha256 = std::string(64, sha);
    r.outcome = outcome;
    r.exitStatus = std::string(outcome) == "flashed" ? 0 : std::string(outcome) == "device failure" ? 6 : 5;
    r.reason = std::string(outcome) == "flashed" ? "" : "飞控报告失败，请重新升级!";
    r.blocksSent = 128;
    return r;
}

std::vector<Record> Fixture() {
    std::vector<Record> rs;
    // Two images over two UTC days (see the summary's expectations in the test).
    rs.push_back(Upgrade("0b9d4c51-0000-4000-8000-000000000001", "2027-01-03T08:00:00.000Z", 10, "flashed", "fw-a.selk", 'a'));
    rs.push_back(Upgrade("0b9d4c51-0000-4000-8000-000000000002", "2027-01-03T09:00:00.000Z", 25, "no response", "固件-b.selk", 'b'));
    rs.back().port = "/dev/ttyUSB1";
    rs.back().boardSerial = "=1+2";  // a spreadsheet's formula, unless guarded
    rs.back().reason = "IAP 块5校验失败，请重新升级!";  // cut short: where a byte is not a character
    rs.push_back(Upgrade("0b9d4c51-0000-4000-8000-000000000003", "2027-01-03T10:00:00.000Z", 5, "device failure", "fw-a.selk", 'a'));
    rs.back().boardSerial = "-3+4";
    rs.back().reason = "升级失败, \"块 5\"\n请重新升级";  // a comma, quotes and a line break
    rs.push_back(Upgrade("0b9d4c51-0000-4000-8000-000000000004", "2027-01-03T23:59:59.999Z", 20, "flashed", "fw-a.selk", 'a'));
    rs.back().suspect = true;
    rs.back().repeats = 2;
    rs.back().boardSerial = "@SUM(A1)";
    rs.back().slotLabel = "槽 7";
    rs.push_back(Upgrade("0b9d4c51-0000-4000-8000-000000000005", "2027-01-04T00:00:00.000Z", 30, "flashed", "fw-a.selk", 'a'));
    rs.back().boardSerial = "\tTAB";
    rs.back().machine = "'quoted";
    rs.push_back(Upgrade("0b9d4c51-0000-4000-8000-000000000006", "2027-01-04T07:00:00.000Z", 12.5, "flashed", "固件-b.selk", 'b'));
    rs.back().port = "COM7";
    rs.back().byId.clear();
    rs.back().boardSerial = "+86 138";
    rs.push_back(Upgrade("0b9d4c51-0000-4000-8000-000000000007", "2027-01-04T08:00:00.000Z", 40, "flashed", "fw-a.selk", 'a'));
    rs.back().port = "rfc2217://192.0.2.7:4001";
    rs.back().networkService = "bench1-a";
    rs.back().networkHost = "bench1.local";
    rs.back().attempts = 2;
    return rs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: records_fixture PATH\n");
        return 2;
    }
    const std::string path = argv[1];
    std::string failure;
    const auto onFailure = [&failure](const std::string& reason) { failure = reason; };
    const bool jsonl = path.size() > 6 && path.substr(path.size() - 6) == ".jsonl";
    records::JsonlRecords lines(path, onFailure);
    records::SqliteRecords database(records::SqliteOptions{path}, onFailure);
    records::RecordSink& sink = jsonl ? static_cast<records::RecordSink&>(lines) : database;
    for (const Record& r : Fixture()) {
        if (!sink.Write(r)) {
            std::fprintf(stderr, "records_fixture: cannot write %s: %s\n", path.c_str(), failure.c_str());
            return 1;
        }
        std::printf("%s\n", records::ToJsonLine(r).c_str());
    }
    return 0;
}
