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

}  // namespace

void SimulatorBridge::Log(QString text, bool notice) {
    waiting_.log.push_back({std::move(text), notice});
}

void SimulatorBridge::Consume(const EventBatch& batch, std::size_t dropped) {
    std::unique_lock lock(mu_);
    // A window that falls far behind holds up this thread, and so its own queue, never the line.
    taken_.wait(lock, [&] { return abandoned_ || waiting_.log.size() < mostWaiting_; });
    // Nobody will see it.
    if (abandoned_) return;
    if (dropped > 0) {
        Log(QStringLiteral("%1 events dropped: the window fell behind").arg(dropped), true);
        waiting_.behind = true;
    }
    for (const Event& e : batch) {
        std::visit(
            Overloaded{
                // The log shows lines as received, the debug-mode access word left out.
                [&](const event::Received& r) {
                    if (r.logged) Log(Readable(r.line), false);
                },
                [&](const event::LineLost& l) { Log(Readable(l.message), true); },
                [&](const event::LineDropped& d) { Log(Readable(d.message), true); },
                [&](const event::Noted& n) { Log(Readable(n.message), true); },
                [&](const event::Host& h) {
                    const bool trouble = IsTrouble(h.news);
                    Log(QString::fromStdString((trouble ? "" : "host ") + HostText(h.news)), true);
                },
                [&](const event::WriteFailed& w) { Log(Readable(w.message), true); },
                [&](const event::Powered& p) {
                    Log(p.on ? QStringLiteral("instrument switched on")
                             : QStringLiteral("instrument switched off"),
                        true);
                },
                [&](const event::Failed& f) { waiting_.errors.push_back(Readable(f.message)); },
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
    taken_.notify_all();
}

WindowUpdate SimulatorBridge::Take() {
    WindowUpdate piece;
    bool more = false;
    {
        std::lock_guard lock(mu_);
        if (waiting_.log.size() <= kPiece) {
            piece = std::exchange(waiting_, {});
        } else {
            const auto end = waiting_.log.begin() + static_cast<std::ptrdiff_t>(kPiece);
            piece.log.assign(std::make_move_iterator(waiting_.log.begin()),
                             std::make_move_iterator(end));
            waiting_.log.erase(waiting_.log.begin(), end);
            more = true;
        }
        signalled_ = more;
        taken_.notify_all();
    }
    // The rest comes with the next signal, after whatever else the window has to do.
    if (more) emit updated();
    return piece;
}

}  // namespace zqk
