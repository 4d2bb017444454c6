// The window's records are written on a thread of their own: a store may keep a write waiting
// for seconds (SQLite waits up to its busy timeout for another writer), and the window's thread
// must never wait for it. What that thread says of a failure reaches the window's thread
// through a mailbox.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "record.h"
#include "record_store.h"

namespace window_model {

// A RecordSink that queues a copy of each record and returns at once; its thread writes them to
// `inner`, in order. A window makes one record per upgrade, so the queue holds few.
class RecordQueue : public records::RecordSink {
public:
    explicit RecordQueue(std::unique_ptr<records::RecordSink> inner);
    // Writes what is still queued, then ends the thread: no record is lost when the window
    // closes (this waits as long as the store keeps those writes waiting).
    ~RecordQueue() override;
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Queued: true. False for a record without an id (no store keeps one). Never waits for the
    // store.
    bool Write(const records::Record& record) noexcept override;

    // Waits until every record queued so far has been handed to the store.
    void Drain();

private:
    void Run();

    std::unique_ptr<records::RecordSink> inner_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<records::Record> queued_;  // lock_
    bool writing_ = false;                // lock_: the thread is inside inner_->Write
    bool stopping_ = false;               // lock_
    std::thread thread_;
};

// What the store's thread tells the window: the reason of a failed write, kept until the
// window's thread takes it. `wake` (any thread) asks the window's thread to call Take.
class RecordFailureMailbox {
public:
    explicit RecordFailureMailbox(std::function<void()> wake) : wake_(std::move(wake)) {}

    // Any thread. The first reason is kept (later ones say no more) and the window woken, unless
    // Shut has been called.
    void Tell(const std::string& reason);
    // The window's thread: the reason told and not yet taken.
    std::optional<std::string> Take();
    // From now on nobody is woken (the window is going away); what is told stays for Take.
    void Shut();
    // The handler for the store (records::OpenRecordSink), telling this mailbox.
    records::RecordSink::FailureHandler Handler();

    // Any thread: the line's database stopped answering (once an outage; records wait). Kept
    // apart from failures: the latest text, the window woken each time, unless shut.
    void TellWaiting(const std::string& text);
    // The window's thread: the waiting text told and not yet taken.
    std::optional<std::string> TakeWaiting();
    records::RecordSink::FailureHandler WaitingHandler();

private:
    const std::function<void()> wake_;
    std::mutex lock_;
    std::optional<std::string> reason_;  // lock_
    bool told_ = false;                  // lock_
    bool shut_ = false;                  // lock_
    std::optional<std::string> waiting_;  // lock_
};

// The window's sink, opened once at its start: the store `settings` name, behind a queue. A
// line's database the store's factory refuses leaves the local store alone, and the refusal in
// `refusal` (empty when none). Failures of the store go to `onFailure`, on the queue's thread.
std::unique_ptr<RecordQueue> OpenRecordQueue(const records::StoreSettings& settings,
                                             records::RecordSink::FailureHandler onFailure, std::string& refusal,
                                             records::RecordSink::FailureHandler onWaiting = {});

// This machine's name (its host name), for the records; empty when the system gives none.
std::string MachineName();

}  // namespace window_model
