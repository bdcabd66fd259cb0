/*
 * Keeps a wake in woken_ until the event exists, and in the event itself from then on. Wake, Take
 * and Handle first read handle_ without the lock and take making_ only when it is unset.
 */
#include "canceller.hpp"

namespace zqk {

Waker::Waker() = default;

Waker::~Waker() {
    if (const WaitHandle event = handle_.load(); event != kNoWaitHandle) detail::CloseEvent(event);
}

void Waker::Wake() {
    WaitHandle event = handle_.load(std::memory_order_acquire);
    if (event == kNoWaitHandle) {
        const std::lock_guard lock(making_);
        // Handle may have made the event meanwhile and already read woken_; a wake put there now
        // would be lost.
        event = handle_.load(std::memory_order_relaxed);
        if (event == kNoWaitHandle) {
            woken_ = true;
            return;
        }
    }
    detail::SignalEvent(event);
}

void Waker::Take() {
    WaitHandle event = handle_.load(std::memory_order_acquire);
    if (event == kNoWaitHandle) {
        const std::lock_guard lock(making_);
        event = handle_.load(std::memory_order_relaxed);
        if (event == kNoWaitHandle) {
            woken_ = false;
            return;
        }
    }
    detail::ClearEvent(event);
}

bool Waker::Pending() const {
    const WaitHandle event = handle_.load(std::memory_order_acquire);
    return event != kNoWaitHandle ? detail::IsSet(event) : woken_.load(std::memory_order_acquire);
}

WaitHandle Waker::Handle() const {
    WaitHandle event = handle_.load(std::memory_order_acquire);
    if (event != kNoWaitHandle) return event;
    const std::lock_guard lock(making_);
    event = handle_.load(std::memory_order_relaxed);
    if (event != kNoWaitHandle) return event;
    event = detail::MakeEvent();
    // Signalled before the handle is stored, so that a Take that finds the event also clears the
    // earlier wake.
    if (woken_) detail::SignalEvent(event);
    handle_.store(event, std::memory_order_release);
    return event;
}

Canceller::Canceller() = default;

Canceller::~Canceller() = default;

void Canceller::Cancel() {
    // Set before the wake, so that a thread it ends finds Cancelled() true.
    cancelled_flag_.store(true, std::memory_order_release);
    cancelled_.Wake();
}

bool Canceller::Cancelled() const {
    return cancelled_flag_.load(std::memory_order_acquire);
}

}  // namespace zqk
