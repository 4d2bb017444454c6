#include "record_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "record_store.h"

namespace {

using window_model::RecordFailureMailbox;
using window_model::RecordQueue;

records::Record Numbered(int n) {
    records::Record r;
    r.id = "id-" + std::to_string(n);
    r.outcome = "flashed";
    return r;
}

// A store whose writes wait until the test lets them through, as a store locked by another
// writer keeps them waiting. Shared with the test, so that it can look after the queue is gone.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
    std::vector<std::string> written;
    std::thread::id writer;

    void Open() {
        {
            std::lock_guard<std::mutex> hold(lock);
            open = true;
        }
        changed.notify_all();
    }
    bool WaitForWaiting(int n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(30), [&] { return waiting >= n; });
    }
};

class GatedStore : public records::RecordSink {
public:
    explicit GatedStore(Gate& gate) : gate_(gate) {}
    bool Write(const records::Record& record) noexcept override {
        std::unique_lock<std::mutex> hold(gate_.lock);
        ++gate_.waiting;
        gate_.changed.notify_all();
        gate_.changed.wait(hold, [&] { return gate_.open; });
        gate_.written.push_back(record.id);
        gate_.writer = std::this_thread::get_id();
        return true;
    }

private:
    Gate& gate_;
};

TEST(RecordQueue, AWriteReturnsWhileTheStoreWaitsAndEveryRecordArrivesInOrder) {
    Gate gate;
    {
        RecordQueue queue(std::make_unique<GatedStore>(gate));
        // The store holds the first write: the next ones still return at once.
        for (int n = 1; n <= 5; ++n) EXPECT_TRUE(queue.Write(Numbered(n)));
        ASSERT_TRUE(gate.WaitForWaiting(1));
        {
            std::lock_guard<std::mutex> hold(gate.lock);
            EXPECT_TRUE(gate.written.empty());
        }
        gate.Open();
        queue.Drain();
        std::lock_guard<std::mutex> hold(gate.lock);
        EXPECT_EQ(gate.written, (std::vector<std::string>{"id-1", "id-2", "id-3", "id-4", "id-5"}));
        EXPECT_NE(gate.writer, std::this_thread::get_id());  // written on the queue's own thread
    }
}

// The window closes with records still queued behind a slow store: they are written before
// the queue goes.
TEST(RecordQueue, ClosingWritesWhatIsStillQueued) {
    Gate gate;
    std::thread opener;
    {
        RecordQueue queue(std::make_unique<GatedStore>(gate));
        for (int n = 1; n <= 3; ++n) queue.Write(Numbered(n));
        ASSERT_TRUE(gate.WaitForWaiting(1));
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gate.Open();
        });
    }  // the destructor waits for the store
    opener.join();
    EXPECT_EQ(gate.written, (std::vector<std::string>{"id-1", "id-2", "id-3"}));
}

TEST(RecordQueue, ARecordWithoutAnIdIsRefusedAtOnce) {
    Gate gate;
    gate.open = true;
    RecordQueue queue(std::make_unique<GatedStore>(gate));
    EXPECT_FALSE(queue.Write(records::Record{}));
    EXPECT_TRUE(queue.Write(Numbered(1)));
    queue.Drain();
    EXPECT_EQ(gate.written, std::vector<std::string>{"id-1"});
}

TEST(RecordFailureMailbox, TheFirstReasonWakesTheWindowOnceAndWaitsToBeTaken) {
    std::atomic<int> wakes{0};
    RecordFailureMailbox mailbox([&] { ++wakes; });
    auto tell = mailbox.Handler();
    std::thread writer([&] {
        tell("first");
        tell("second");
    });
    writer.join();
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_EQ(mailbox.Take().value_or(""), "first");
    EXPECT_EQ(mailbox.Take(), std::nullopt);
}

TEST(RecordFailureMailbox, AfterShutNobodyIsWokenAndTheReasonStaysForTheEnd) {
    std::atomic<int> wakes{0};
    RecordFailureMailbox mailbox([&] { ++wakes; });
    mailbox.Shut();
    mailbox.Tell("late");
    EXPECT_EQ(wakes.load(), 0);
    EXPECT_EQ(mailbox.Take().value_or(""), "late");
}

// Records that wait for an absent line's database are no failure: said apart, each outage, and
// a failure after them is still said.
TEST(RecordFailureMailbox, RecordsWaitingAreToldApartFromAFailure) {
    std::atomic<int> wakes{0};
    RecordFailureMailbox mailbox([&] { ++wakes; });
    mailbox.WaitingHandler()("the database is away");
    EXPECT_EQ(mailbox.Take(), std::nullopt) << "no failure told";
    EXPECT_EQ(mailbox.TakeWaiting().value_or(""), "the database is away");
    mailbox.WaitingHandler()("away again");
    mailbox.Handler()("disk full");
    EXPECT_EQ(wakes.load(), 3);
    EXPECT_EQ(mailbox.TakeWaiting().value_or(""), "away again");
    EXPECT_EQ(mailbox.Take().value_or(""), "disk full");
    EXPECT_EQ(mailbox.TakeWaiting(), std::nullopt);
}

class RecordQueueOnTheStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("brenvik-queue-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
};

// The real store of this build behind the queue (SQLite; JSON Lines in the Windows build).
TEST_F(RecordQueueOnTheStore, ALineDatabaseTheFactoryRefusesLeavesTheLocalStore) {
    const records::StoreSettings settings{(dir / "records.store").string(), "postgresql://line:s3cret@db.local/records"};
    std::vector<std::string> told;
    std::string refusal;
    {
        auto queue = window_model::OpenRecordQueue(settings, [&](const std::string& r) { told.push_back(r); }, refusal);
        ASSERT_TRUE(queue);
        EXPECT_FALSE(refusal.empty());
        EXPECT_TRUE(queue->Write(Numbered(1)));
        EXPECT_TRUE(queue->Write(Numbered(2)));
    }
    EXPECT_TRUE(told.empty());
    std::vector<records::Record> back;
    std::string error;
    ASSERT_TRUE(records::ReadRecords({settings.localPath, ""}, back, error)) << error;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].id.substr(0, 3), "id-");
}

TEST_F(RecordQueueOnTheStore, AStoreThatCannotBeWrittenIsToldThroughTheHandler) {
    std::filesystem::create_directories(dir / "records.store");  // a directory in the file's place
    std::vector<std::string> told;
    std::string refusal;
    {
        auto queue = window_model::OpenRecordQueue({(dir / "records.store").string(), ""},
                                                   [&](const std::string& r) { told.push_back(r); }, refusal);
        EXPECT_TRUE(refusal.empty());
        queue->Write(Numbered(1));
        queue->Write(Numbered(2));
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("records.store"), std::string::npos) << told[0];
}

TEST(MachineName, TheSystemGivesOne) { EXPECT_FALSE(window_model::MachineName().empty()); }

}  // namespace
