#include "simulator_bridge.hpp"

#include <algorithm>
#include <iterator>

#include "overloaded.hpp"
#include "text_forms.hpp"

namespace zqk {

namespace {

// Bytes as the headless events write them: control bytes and the like made visible.
QString Readable(const std::string& bytes) {
    return QString::fromLatin1(EscapeText(bytes));
}

// What a waiting log entry takes in memory, roughly.
std::size_t Bytes(const QString& text) {
    constexpr std::size_t kStringHeap = 32;
    return sizeof(WindowUpdate::LogEntry) + kStringHeap +
           static_cast<std::size_t>(text.size()) * sizeof(QChar);
}

}  // namespace

void SimulatorBridge::Log(QString text, bool notice) {
    // Once full, entries go until half the room is free again, so that a flood that outruns the
    // window for a while is told in one notice, not one for each piece the window takes.
    if (droppedLines_ > 0 && waitingBytes_ <= mostWaitingBytes_ / 2) NoteDropped();
    const std::size_t bytes = Bytes(text);
    if (droppedLines_ > 0 || waitingBytes_ + bytes > mostWaitingBytes_) {
        ++droppedLines_;
        waiting_.behind = true;
        return;
    }
    waitingBytes_ += bytes;
    waiting_.log.push_back({std::move(text), notice});
}

void SimulatorBridge::NoteDropped() {
    const std::size_t dropped = std::exchange(droppedLines_, 0);
    QString text = QStringLiteral("%1 log line%2 dropped: the window fell behind")
                       .arg(dropped)
                       .arg(dropped == 1 ? "" : "s");
    waitingBytes_ += Bytes(text);
    waiting_.log.push_back({std::move(text), true});
}

void SimulatorBridge::Consume(const EventBatch& batch, std::size_t dropped) {
    Gather(batch, dropped);
}

bool SimulatorBridge::ConsumeNow(std::span<const Event> batch) {
    Gather(batch, 0);
    return true;
}

void SimulatorBridge::Gather(std::span<const Event> batch, std::size_t dropped) {
    std::unique_lock lock(mu_);
    // Nobody will see it.
    if (abandoned_) return;
    if (dropped > 0) {
        Log(QStringLiteral("%1 events dropped: the window fell behind").arg(dropped), true);
        waiting_.behind = true;
    }
    for (const Event& e : batch) {
        std::visit(Overloaded{
                       // The log shows lines as received, the debug-mode access word left out.
                       [&](const event::Received& r) {
                           if (r.logged) Log(Readable(r.line), false);
                       },
                       [&](const event::LineLost& l) { Log(Readable(l.message), true); },
                       [&](const event::LineDropped& d) { Log(Readable(d.message), true); },
                       [&](const event::Noted& n) { Log(Readable(n.message), true); },
                       [&](const event::Host& h) {
                           const bool trouble = IsTrouble(h.news);
                           Log(QString::fromStdString((trouble ? "" : "host ") + HostText(h.news)),
                               true);
                       },
                       [&](const event::WriteFailed& w) { Log(Readable(w.message), true); },
                       [&](const event::Powered& p) {
                           Log(p.on ? QStringLiteral("instrument switched on")
                                    : QStringLiteral("instrument switched off"),
                               true);
                       },
                       // Byte for byte: the window makes them up for its box, with the box's font.
                       [&](const event::Failed& f) {
                           waiting_.errors.push_back(QString::fromLatin1(
                               f.message.data(), static_cast<qsizetype>(f.message.size())));
                       },
                       [&](const event::Refreshed& r) { waiting_.state = r.instrument; },
                       [&](const event::Ticked& t) { waiting_.readings = t.instrument; },
                       // Not in the log: replies and changes show in the state drawn, the port's
                       // opening and closing in its buttons, a control command in its effects.
                       [](const event::Sent&) {},
                       [](const event::Changed&) {},
                       [](const event::Controlled&) {},
                       [](const event::Opened&) {},
                       [](const event::Closed&) {},
                   },
                   e.body);
    }
    const bool something = !waiting_.log.empty() || !waiting_.errors.isEmpty() || waiting_.state ||
                           waiting_.readings || waiting_.behind;
    if (something && !signalled_) {
        signalled_ = true;
        lock.unlock();
        emit updated();
    }
}

void SimulatorBridge::Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
}

WindowUpdate SimulatorBridge::Take() {
    WindowUpdate piece;
    bool more = false;
    {
        std::lock_guard lock(mu_);
        if (waiting_.log.size() <= kPiece) {
            piece = std::exchange(waiting_, {});
            waitingBytes_ = 0;
        } else {
            const auto end = waiting_.log.begin() + static_cast<std::ptrdiff_t>(kPiece);
            piece.log.assign(std::make_move_iterator(waiting_.log.begin()),
                             std::make_move_iterator(end));
            waiting_.log.erase(waiting_.log.begin(), end);
            for (const WindowUpdate::LogEntry& entry : piece.log)
                waitingBytes_ -= Bytes(entry.text);
            more = true;
        }
        if (droppedLines_ > 0 && waitingBytes_ <= mostWaitingBytes_ / 2) {
            NoteDropped();
            // With this piece where it holds all that waited: the lines dropped came after it.
            if (!more) {
                piece.log.push_back(std::move(waiting_.log.back()));
                waiting_.log.pop_back();
                waitingBytes_ = 0;
            }
        }
        signalled_ = more;
    }
    // The rest comes with the next signal, after whatever else the window has to do.
    if (more) emit updated();
    return piece;
}

}  // namespace zqk
