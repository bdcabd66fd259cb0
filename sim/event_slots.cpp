#include "event_slots.hpp"

#include <span>
#include <utility>

namespace zqk {

namespace {

// Event slots kept for reuse: more than a usual step or tick notes.
constexpr std::size_t kKeptSlots = 64;

}  // namespace

Event& EventSlots::Next() {
    if (noted_ == slots_.size()) slots_.emplace_back();
    Event& slot = slots_[noted_++];
    slot.at = time_.Now();
    return slot;
}

void EventSlots::Publish(std::unique_lock<std::mutex>& lock) {
    if (noted_ == 0) return lock.unlock();
    std::lock_guard order(publishMu_);
    // The sink is done with the last batch: its slots take the next events. Slots far more
    // than usual, left by a large batch, are let go.
    std::swap(posting_, slots_);
    if (slots_.size() > kKeptSlots) {
        slots_.resize(kKeptSlots);
        slots_.shrink_to_fit();
    }
    const std::size_t count = std::exchange(noted_, 0);
    lock.unlock();
    sink_.Post(std::span(posting_).first(count));
}

}  // namespace zqk
