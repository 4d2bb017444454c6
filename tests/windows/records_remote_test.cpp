// The Windows build's records: it has no PostgreSQL client, so a line's database is refused
// with the reason, whichever way it is named, and the records go on to the local JSON Lines
// file when none is named.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "jsonl_records.h"
#include "record_store.h"

namespace {

TEST(WindowsRecords, ALineDatabaseIsRefusedWithTheReasonAndTheLocalFileStillTakesRecords) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "brenvik-records-remote-test";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    const std::string file = (dir / "records.jsonl").string();
    for (const std::string remote :
         {"postgresql://line@db.example/records", "host=db.example dbname=records", "postgresql://u:Secret-77@h/db"}) {
        std::string error;
        EXPECT_EQ(records::OpenRecordSink({file, remote}, {}, error), nullptr) << remote;
        EXPECT_NE(error.find("PostgreSQL"), std::string::npos) << error;
        EXPECT_NE(error.find("--records-to"), std::string::npos) << error;
        EXPECT_EQ(error.find("Secret-77"), std::string::npos) << error;
        std::vector<records::Record> out;
        std::string readError;
        EXPECT_FALSE(records::ReadRecords({file, remote}, out, readError));
        EXPECT_EQ(readError, error);
    }
    EXPECT_FALSE(std::filesystem::exists(file));

    std::string error;
    auto sink = records::OpenRecordSink({file, ""}, {}, error);
    ASSERT_NE(sink, nullptr) << error;
    records::Record r;
    r.id = records::NewRecordId();
    r.outcome = "succeeded";
    ASSERT_TRUE(sink->Write(r));
    EXPECT_EQ(sink->WaitingCount(), 0u);
    std::vector<records::Record> out;
    ASSERT_TRUE(records::ReadRecords({file, ""}, out, error)) << error;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, r.id);
    sink.reset();
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
