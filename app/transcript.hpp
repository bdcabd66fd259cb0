#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "event_hub.hpp"
#include "fd_writer.hpp"

namespace zqk {

// An event's record as the transcript writes it, one JSON object and its LF, its time counted
// from start; empty for events the transcript does not keep.
std::string TranscriptRecord(const Event& event, std::chrono::steady_clock::time_point start);
// The record that says count events were dropped before at.
std::string DroppedRecord(std::chrono::steady_clock::time_point at,
                          std::chrono::steady_clock::time_point start, std::size_t count);

// A record of everything that crossed the line, as JSON Lines: one object an event, written as
// it is consumed, so that a crash loses at most what was still queued. A file holds whole
// records only: a write that fails part way (a full disk) is taken back, and the first write
// that succeeds after it starts with a "lost" record saying how many events and since when.
class Transcript final : public EventConsumer {
  public:
    using Clock = std::chrono::steady_clock;
    // Called on the transcript's thread with the message when writes start to fail.
    using Failed = std::function<void(const std::string& message)>;

    // Appends to path, a regular file (made when missing) or a FIFO or pipe with its reader
    // there already (/dev/stdout, /dev/fd/N); opening never waits, and never follows a symbolic
    // link that another user could have planted. Times are counted from now(). Throws
    // std::runtime_error naming the file and the reason.
    explicit Transcript(const std::string& path, Failed failed = {},
                        std::function<Clock::time_point()> now = Clock::now);
    ~Transcript() override;
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    void Consume(const EventBatch& batch, std::size_t dropped) override;
    // A FIFO's records when it has room for them; a file's are left to the event writer, so
    // that the disk's time is not the line's.
    bool ConsumeNow(std::span<const Event> batch) override;
    bool MayWait() const override { return writer_.MayBlock(); }
    void Abandon() override { writer_.Abandon(); }

  private:
    // The records of batch, after those of the loss told first; empty when there are none.
    std::string Records(std::span<const Event> batch, std::size_t dropped, std::size_t& events,
                        Clock::time_point first) const;

    std::string path_;
    Failed failed_;
    int fd_;
    Clock::time_point start_;
    FdWriter writer_;

    // The events whose records failed writes lost, and when the first of them came: told in the
    // file by the first write that succeeds after them. Said to the user when the loss began.
    std::size_t lost_ = 0;
    Clock::time_point lostFrom_{};
};

}  // namespace zqk
