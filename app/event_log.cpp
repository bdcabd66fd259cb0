/*
 * Turns event batches into numbered transcript records and keeps the newest within a byte bound.
 * Consume appends, trims the oldest, then calls the listener; a reader calls From and goes on at
 * first plus the number of records it got. One mutex guards the records, another the listener.
 */
#include "event_log.hpp"

#include "transcript.hpp"

namespace zqk {

EventLog::EventLog(std::size_t maxBytes, Clock::time_point start)
    : maxBytes_(maxBytes), start_(start) {}

void EventLog::Consume(const EventBatch& batch, std::size_t dropped) {
    std::vector<std::string> records;
    if (dropped > 0) {
        records.push_back(
            DroppedRecord(batch.empty() ? Clock::now() : batch.front().at, start_, dropped));
    }
    for (const Event& event : batch) {
        if (std::string record = TranscriptRecord(event, start_); !record.empty()) {
            records.push_back(std::move(record));
        }
    }
    if (records.empty()) return;
    {
        std::lock_guard lock(mu_);
        for (std::string& record : records) {
            record.pop_back();  // its LF: a reader frames the records itself
            bytes_ += record.size();
            kept_.push_back(std::move(record));
        }
        // The newest record stays even when it alone exceeds the bound.
        while (bytes_ > maxBytes_ && kept_.size() > 1) {
            bytes_ -= kept_.front().size();
            kept_.pop_front();
            ++firstKept_;
        }
    }
    // mu_ is free by now, so the callback may call From or Next, but Listen would deadlock on
    // wakeMu_.
    std::lock_guard lock(wakeMu_);
    if (woken_) woken_();
}

EventLog::Read EventLog::From(std::uint64_t from, std::size_t maxBytes) const {
    std::lock_guard lock(mu_);
    from = std::max<std::uint64_t>(from, 1);  // numbers start at 1
    Read read;
    // With firstKept_ at 5, from 3 gives missed 2 and first 5.
    read.missed = from < firstKept_ ? firstKept_ - from : 0;
    read.first = std::max(from, firstKept_);
    std::size_t bytes = 0;
    for (std::uint64_t n = read.first - firstKept_; n < kept_.size(); ++n) {
        const std::string& record = kept_[static_cast<std::size_t>(n)];
        // The first record goes in whatever its size, or a small maxBytes would stall the reader.
        if (!read.records.empty() && bytes + record.size() > maxBytes) break;
        bytes += record.size();
        read.records.push_back(record);
    }
    return read;
}

std::string EventLog::MissedRecord(std::uint64_t count) const {
    std::string record = DroppedRecord(Clock::now(), start_, static_cast<std::size_t>(count));
    record.pop_back();
    return record;
}

std::uint64_t EventLog::Next() const {
    std::lock_guard lock(mu_);
    return firstKept_ + kept_.size();
}

void EventLog::Listen(std::function<void()> woken) {
    // Waits out a callback in progress, since Consume holds this lock during the call.
    std::lock_guard lock(wakeMu_);
    woken_ = std::move(woken);
}

}  // namespace zqk
