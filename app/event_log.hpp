#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "event_hub.hpp"

namespace zqk {

// The latest events as the transcript records them, numbered from 1 and kept up to a bound of
// bytes, for readers that come and go (the event stream over HTTP): each reads from the number
// it has got to, and learns how many it missed when the log moved on past it.
class EventLog final : public EventConsumer {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;

    // Times are counted from start, as the transcript counts them.
    explicit EventLog(std::size_t maxBytes = kMaxBytes, Clock::time_point start = Clock::now());

    void Consume(const EventBatch& batch, std::size_t dropped) override;
    bool MayWait() const override { return false; }

    struct Read {
        // The records from the number asked for, each a JSON object without its LF.
        std::vector<std::string> records;
        // The number of the first of them.
        std::uint64_t first = 0;
        // Those asked for that are no longer kept: they come before the first.
        std::uint64_t missed = 0;
    };
    // Records from number `from` on, up to about maxBytes of them (at least one).
    Read From(std::uint64_t from, std::size_t maxBytes) const;
    // The record that says a reader missed count records, timed now.
    std::string MissedRecord(std::uint64_t count) const;
    // The number the next record will have.
    std::uint64_t Next() const;
    // woken is called, from the hub's thread, after new records are kept; empty: no one is
    // called. Never called once Listen has returned with another.
    void Listen(std::function<void()> woken);

  private:
    const std::size_t maxBytes_;
    const Clock::time_point start_;
    mutable std::mutex mu_;
    std::deque<std::string> kept_;
    std::uint64_t firstKept_ = 1;
    std::size_t bytes_ = 0;
    std::mutex wakeMu_;
    std::function<void()> woken_;
};

}  // namespace zqk
