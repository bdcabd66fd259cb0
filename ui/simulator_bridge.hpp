#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

#include "event_hub.hpp"
#include "instrument.hpp"

namespace zqk {

// What the window has to show, merged from any number of events: the log's lines and notices in
// order, the error messages in order, and only the newest state and readings.
struct WindowUpdate {
    struct LogEntry {
        QString text;
        bool notice = false;
    };
    std::deque<LogEntry> log;
    // The error messages' bytes, one character each.
    QStringList errors;
    std::optional<dev> state;
    std::optional<dev> readings;
    // Events were lost on the way: the state and readings above may be older than the
    // instrument's, which the window has to fetch itself.
    bool behind = false;
};

// Carries the simulator's events, which come on a thread of their own, to the window's thread.
// However fast the host, the window is sent one signal at a time and takes what has gathered
// since, in pieces small enough that it keeps answering the operator. It never holds up the
// simulator: lines wait for the window as long as memory allows, and only past that are they
// dropped, counted, and told in one notice once there is room again.
class SimulatorBridge final : public QObject, public EventConsumer {
    Q_OBJECT
  public:
    // Log entries the window takes at a time.
    static constexpr std::size_t kPiece = 500;
    // The memory that log entries waiting for the window may take before they are dropped.
    static constexpr std::size_t kMostWaitingBytes = std::size_t{512} << 20;

    explicit SimulatorBridge(std::size_t mostWaitingBytes = kMostWaitingBytes)
        : mostWaitingBytes_(mostWaitingBytes) {}

    void Consume(const EventBatch& batch, std::size_t dropped) override;
    // Taken at once on the simulator's thread, as it never waits: a flood is then kept by the
    // few bytes a line that it takes here, not by the events that carried it.
    bool ConsumeNow(std::span<const Event> batch) override;
    bool MayWait() const override { return false; }
    void Abandon() override;

    // On the window's thread, after `updated`: what has gathered, up to kPiece log entries.
    WindowUpdate Take();

  signals:
    // There is something to Take; not sent again until it has been taken.
    void updated();

  private:
    void Gather(std::span<const Event> batch, std::size_t dropped);
    void Log(QString text, bool notice);
    // Once the window has room again after lines were dropped: says how many.
    void NoteDropped();

    const std::size_t mostWaitingBytes_;
    std::mutex mu_;
    WindowUpdate waiting_;
    std::size_t waitingBytes_ = 0;
    // Log entries dropped since the last notice of it.
    std::size_t droppedLines_ = 0;
    bool signalled_ = false;
    bool abandoned_ = false;
};

}  // namespace zqk
