/*
 * Moves record writing off the calling thread: Write queues a copy, and one worker thread passes
 * the copies to the inner sink in order. One mutex and one condition variable guard the queue and
 * its flags for Write, Drain, the destructor and the worker. The mailbox carries messages the
 * other way, storing a text under its own lock and then calling a wake function so that the
 * receiver can take it.
 */
#include "record_queue.h"

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace window_model {

// The worker may run before the constructor returns, so the members Run uses must be declared
// ahead of thread_.
RecordQueue::RecordQueue(std::unique_ptr<records::RecordSink> inner)
    : inner_(std::move(inner)), thread_([this] { Run(); }) {}

// Blocks until the worker has written what is still queued, since Run returns only on an empty
// queue.
RecordQueue::~RecordQueue() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// True means the record was queued, not that it was written; a record with an empty id is turned
// away.
bool RecordQueue::Write(const records::Record& record) noexcept {
    if (record.id.empty()) return false;
    try {
        {
            std::lock_guard<std::mutex> hold(lock_);
            queued_.push_back(record);
        }
        changed_.notify_all();
        return true;
    } catch (...) {
        return false;  // no memory for the copy
    }
}

void RecordQueue::Drain() {
    std::unique_lock<std::mutex> hold(lock_);
    // The record being written has already left the queue, so an empty queue alone would let Drain
    // return in the middle of a write.
    changed_.wait(hold, [this] { return queued_.empty() && !writing_; });
}

void RecordQueue::Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return stopping_ || !queued_.empty(); });
        if (queued_.empty()) return;  // stopping, and everything written
        records::Record next = std::move(queued_.front());
        queued_.pop_front();
        // Set under the same lock as the pop, so Drain cannot see the gap between them.
        writing_ = true;
        // The lock is released for the write, so that a slow sink does not hold up callers of
        // Write.
        hold.unlock();
        if (inner_) inner_->Write(next);  // never throws; a failure is told by its handler
        hold.lock();
        writing_ = false;
        // Drain and the worker wait on the same condition variable for different things, so all
        // waiters are woken.
        changed_.notify_all();
    }
}

// Keeps the first reason only: told_ stays set after Take, so later failures are dropped. The wake
// function is called after the lock is released, because one that called Take directly would
// otherwise deadlock.
void RecordFailureMailbox::Tell(const std::string& reason) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (told_) return;
        told_ = true;
        reason_ = reason;
        wake = !shut_;
    }
    if (wake && wake_) wake_();
}

std::optional<std::string> RecordFailureMailbox::Take() {
    std::lock_guard<std::mutex> hold(lock_);
    std::optional<std::string> reason = std::move(reason_);
    // Moving from an optional leaves it engaged, so without the reset a second Take would return a
    // leftover string.
    reason_.reset();
    return reason;
}

void RecordFailureMailbox::Shut() {
    std::lock_guard<std::mutex> hold(lock_);
    shut_ = true;
}

// The handler holds a plain pointer to this mailbox, which must outlive whatever keeps the
// handler.
records::RecordSink::FailureHandler RecordFailureMailbox::Handler() {
    return [this](const std::string& reason) { Tell(reason); };
}

// Unlike Tell, each call replaces the text not yet taken and wakes again, so the receiver gets the
// newest one.
void RecordFailureMailbox::TellWaiting(const std::string& text) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        waiting_ = text;
        wake = !shut_;
    }
    if (wake && wake_) wake_();
}

std::optional<std::string> RecordFailureMailbox::TakeWaiting() {
    std::lock_guard<std::mutex> hold(lock_);
    std::optional<std::string> text = std::move(waiting_);
    waiting_.reset();
    return text;
}

records::RecordSink::FailureHandler RecordFailureMailbox::WaitingHandler() {
    return [this](const std::string& text) { TellWaiting(text); };
}

// When the sink cannot be opened as configured, tries again with the remote setting cleared. The
// refusal keeps the first attempt's error and is empty when that attempt succeeded.
std::unique_ptr<RecordQueue> OpenRecordQueue(const records::StoreSettings& settings,
                                             records::RecordSink::FailureHandler onFailure, std::string& refusal,
                                             records::RecordSink::FailureHandler onWaiting) {
    refusal.clear();
    std::string error;
    // onFailure is copied here because the second attempt needs it; onWaiting is moved, as only
    // this attempt uses it.
    std::unique_ptr<records::RecordSink> sink = records::OpenRecordSink(settings, onFailure, error, std::move(onWaiting));
    if (!sink) {
        refusal = error;
        records::StoreSettings local = settings;
        local.remote.clear();
        sink = records::OpenRecordSink(local, std::move(onFailure), error);
    }
    return std::make_unique<RecordQueue>(std::move(sink));
}

std::string MachineName() {
#ifdef _WIN32
    wchar_t name[256] = {};
    DWORD length = static_cast<DWORD>(sizeof name / sizeof name[0]);
    // On success length no longer counts the terminator, so the conversion below yields exactly
    // the name's bytes.
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &length) || length == 0) return std::string();
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), out.data(), bytes, nullptr, nullptr);
    return out;
#else
    char name[256] = {};
    // The last byte is kept out of the call and stays zero, so even a truncated name is
    // terminated.
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
#endif
}

}  // namespace window_model
