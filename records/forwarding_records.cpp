/*
 * Splits the handling of a record between the thread that writes it and one sender thread. Write
 * stores the record locally, sets a flag and wakes the sender; Run waits for that flag, a retry
 * time or the stop, and calls SendWaiting, which empties the memory list before it turns to the
 * file. lock_ guards the list and both flags and is released before a batch goes to the server, so
 * writers do not wait on the network. Finish has to join the thread before the members go, because
 * Run uses them.
 */
#include "forwarding_records.h"

#include <algorithm>

#include "i18n.h"

namespace records {

// The later initialisers read options_ and onFailure_, since the parameters have been moved from
// by then.
ForwardingRecords::ForwardingRecords(ForwardingOptions options, FailureHandler onFailure)
    : options_(std::move(options)),
      onFailure_(std::move(onFailure)),
      local_(options_.local, onFailure_),
      remote_(options_.remote, options_.answerTimeout),
      sender_([this] { Run(); }) {}

ForwardingRecords::~ForwardingRecords() { Finish(); }

void ForwardingRecords::Finish() noexcept {
    // After the first Finish the thread is no longer joinable, so the destructor's call ends here.
    if (!sender_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    // The deadline also cuts short a send under way, whose socket waits read it again; otherwise
    // the join could last for the whole answer timeout.
    remote_.GiveUpAt(std::chrono::steady_clock::now() + options_.drainTime);
    wake_.notify_all();
    sender_.join();
}

bool ForwardingRecords::Write(const Record& record) noexcept {
    const bool kept = local_.Write(record);
    if (!kept && record.id.empty()) return false;
    try {
        std::lock_guard<std::mutex> guard(lock_);
        // At the cap the new record is left out and the older ones stay.
        if (!kept && inMemory_.size() < MAX_RECORDS_IN_MEMORY) inMemory_.push_back(record);
        written_ = true;
    } catch (...) {
    }
    wake_.notify_all();
    return kept;
}

std::size_t ForwardingRecords::WaitingCount() const noexcept {
    std::uint64_t count = 0;
    std::string error;
    // A file that cannot be read keeps the last count it gave.
    if (local_.CountWaiting(count, error)) lastCount_ = static_cast<std::size_t>(count);
    std::lock_guard<std::mutex> guard(lock_);
    return lastCount_.load() + inMemory_.size();
}

void ForwardingRecords::Report(const std::string& reason) noexcept {
    if (outageTold_) return;
    // Set before the handler runs, so a handler that throws is not called again in the same
    // outage.
    outageTold_ = true;
    const FailureHandler& tell = options_.onWaiting ? options_.onWaiting : onFailure_;
    if (!tell) return;
    try {
        tell(i18n::Fill(_("records cannot be sent to {0}: {1}; they wait in {2} and are sent when it answers"),
                              {remote_.Address(), reason, local_.Path()}));
    } catch (...) {
    }
}

bool ForwardingRecords::SendWaiting(std::string& error) {
    // First what only memory holds.
    for (;;) {
        std::vector<Record> batch;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const std::size_t n = std::min(inMemory_.size(), options_.batch);
            // A copy, so that the lock is free during the insert.
            batch.assign(inMemory_.begin(), inMemory_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        if (batch.empty()) break;
        if (!remote_.Insert(batch, error)) return false;
        std::lock_guard<std::mutex> guard(lock_);
        // Erasing by count is right because Write adds at the end and this thread alone removes:
        // 250 records at a batch of 100 go as 100, 100 and 50.
        inMemory_.erase(inMemory_.begin(), inMemory_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
    }
    for (;;) {
        std::vector<Record> batch;
        // A file that cannot be read has nothing to send; its failure is told by its own writes.
        std::string ignored;
        if (!local_.ReadWaiting(options_.batch, batch, ignored)) return true;
        if (batch.empty()) return true;
        if (!remote_.Insert(batch, error)) return false;
        std::vector<std::string> ids;
        ids.reserve(batch.size());
        for (const Record& r : batch) ids.push_back(r.id);
        if (!local_.MarkSent(ids, std::chrono::system_clock::now(), error)) return false;
        // A short batch had everything that waited at the read; a record written since has set
        // written_ again and starts another round.
        if (batch.size() < options_.batch) return true;
    }
}

void ForwardingRecords::Run() noexcept {
    using Clock = std::chrono::steady_clock;
    try {
        bool retrying = false;
        Clock::time_point nextTry = Clock::now();
        std::chrono::milliseconds pause = options_.firstRetry;
        bool look = true;  // at the start: what earlier processes left waiting
        for (;;) {
            bool stopping = false;
            {
                std::unique_lock<std::mutex> guard(lock_);
                if (retrying)
                    wake_.wait_until(guard, nextTry, [&] { return stopping_; });
                else if (!look)
                    wake_.wait(guard, [&] { return stopping_ || written_; });
                stopping = stopping_;
                // Cleared before the send: a record that arrives during it sets the flag again,
                // and the next wait returns at once.
                written_ = false;
            }
            look = false;
            std::string error;
            if (stopping) {
                // The end of the process: one more go within the drain time, whatever the pause.
                if (WaitingCount() > 0 && !SendWaiting(error)) {
                    failedSends_.fetch_add(1);
                    Report(error);
                }
                return;
            }
            if (retrying && Clock::now() < nextTry) continue;
            if (SendWaiting(error)) {
                retrying = false;
                pause = options_.firstRetry;
                outageTold_ = false;
            } else {
                failedSends_.fetch_add(1);
                Report(error);
                remote_.Close();
                retrying = true;
                nextTry = Clock::now() + pause;
                // With the default options the pauses run 0.5, 1, 2, 4, 8, 16 and then 30 s.
                pause = std::min(pause * 2, options_.lastRetry);
            }
        }
    } catch (...) {
        // Out of memory at worst: the records stay waiting in the file for the next process.
    }
}

}  // namespace records
