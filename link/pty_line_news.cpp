// The news of a pseudo-terminal's hosts (their coming and going, their line settings and modem
// lines), queued as the side channel hears it and placed among the bytes the host wrote.
#include <poll.h>

#include <algorithm>
#include <utility>

#include "pty_line.hpp"

namespace zqk {

void PtyLinePort::QueueLocked(HostNews news, bool fromSide) {
    if (news.kind == HostNews::Kind::Detached) ++goings_;
    untold_.push_back({std::move(news), false, 0, fromSide});
    ++unplaced_;
    newsWake_.Wake();
    inner_->Wake();
}

void PtyLinePort::HostChanged(bool here) {
    std::lock_guard lock(mu_);
    hostHere_ = here;
    // A port that is opened raises RTS and DTR; a fresh host starts with them on.
    rts_ = dtr_ = true;
    QueueLocked({here ? HostNews::Kind::Attached : HostNews::Kind::Detached}, true);
}

void PtyLinePort::LineSet(const side::LineSettings& line) {
    std::lock_guard lock(mu_);
    QueueLocked({HostNews::Kind::LineSet, line}, true);
}

void PtyLinePort::ModemSet(bool rts, bool dtr) {
    std::lock_guard lock(mu_);
    rts_ = rts;
    dtr_ = dtr;
    // Bytes held for the host's RTS go on as soon as it is on.
    newsWake_.Wake();
}

void PtyLinePort::Noted(const std::string& message) {
    std::lock_guard lock(mu_);
    QueueLocked({HostNews::Kind::Notice, {}, message}, false);
}

void PtyLinePort::PlaceLocked() {
    if (unplaced_ == 0) return;
    // Everything the system holds of what the host wrote: news learned now falls after all of
    // it.
    if (aheadAt_ > 0) {
        ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(aheadAt_));
        aheadAt_ = 0;
    }
    for (;;) {
        // poll, not the inner port's epoll: a look that finds nothing first hands on what the
        // system still holds.
        pollfd master{pty_.MasterFd(), POLLIN, 0};
        if (::poll(&master, 1, 0) <= 0 || (master.revents & POLLIN) == 0) break;
        const Chunk chunk = inner_->Read(0);
        if (!chunk.HasBytes()) break;
        ahead_.insert(ahead_.end(), chunk.bytes.begin(), chunk.bytes.end());
        inner_->Consume(chunk.bytes.size());
    }
    innerHeld_ = 0;
    const std::uint64_t arrived = consumed_ + ahead_.size();
    std::size_t fromSide = 0;
    std::uint64_t last = 0;
    std::uint64_t gone = goneAt_;
    for (Untold& untold : untold_) {
        if (!untold.placed) {
            // A host's coming falls right after the last one's going: every byte since is the
            // new host's, whenever the system said it came. News of the port itself falls
            // where the reading is.
            switch (untold.news.kind) {
                case HostNews::Kind::Attached:
                    untold.at = gone;
                    break;
                case HostNews::Kind::Notice:
                    untold.at = consumed_;
                    break;
                default:
                    untold.at = arrived;
                    break;
            }
            untold.placed = true;
            if (untold.fromSide) ++fromSide;
        }
        last = untold.at = std::max(untold.at, last);
        if (untold.news.kind == HostNews::Kind::Detached) gone = untold.at;
    }
    unplaced_ = 0;
    if (fromSide > 0) side_.Placed(fromSide);
}

void PtyLinePort::Tell(const HostNews& news) {
    switch (news.kind) {
        case HostNews::Kind::Attached:
        case HostNews::Kind::Detached:
            // What the last host left unfinished, and how it set its line, are not the next
            // one's: a new line starts.
            line_.Reset();
            session_.fetch_add(1, std::memory_order_release);
            break;
        case HostNews::Kind::LineSet:
            line_.Set(news.line);
            break;
        default:
            break;
    }
    if (observer_) observer_(news);
}

void PtyLinePort::TellLocked() {
    if (!started_ || taken_ < received_.size()) return;
    while (!untold_.empty() && untold_.front().placed && untold_.front().at <= consumed_) {
        const Untold untold = std::move(untold_.front());
        untold_.erase(untold_.begin());
        if (untold.news.kind == HostNews::Kind::Detached) {
            --goings_;
            goneAt_ = untold.at;
        }
        Tell(untold.news);
    }
}

void PtyLinePort::TellMismatchLocked() {
    // Of the bytes just read, after all the news before them.
    if (auto line = line_.TakeMismatch()) Tell({HostNews::Kind::Mismatch, *line});
}

}  // namespace zqk
