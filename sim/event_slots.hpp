#pragma once

#include <cstddef>
#include <mutex>
#include <variant>

#include "engine_time.hpp"
#include "events.hpp"

namespace zqk {

// The events its owner notes under its own lock, posted to the sink in batches after that lock
// is released, in the order of the changes. A new event takes the slot of one posted before
// when there is one, so that a step like the last needs no memory of its own.
class EventSlots {
  public:
    EventSlots(EventSink& sink, EngineTime& time) : sink_(sink), time_(time) {}

    // Under the owner's lock: an event of Kind, posted with the others at the next Publish;
    // fill sets it.
    template <class Kind, class Fill>
    void Note(Fill fill) {
        EventBody& body = Next().body;
        // Kept as it is when it was of this kind: its members' storage is used again.
        if (!std::holds_alternative<Kind>(body)) body.emplace<Kind>();
        fill(std::get<Kind>(body));
    }
    // The same for an event whose members are given.
    void Note(EventBody body) { Next().body = std::move(body); }

    // Posts what was noted and releases the owner's lock; the order of batches is the order
    // of changes.
    [[gnu::hot]] void Publish(std::unique_lock<std::mutex>& lock);

  private:
    // Under the owner's lock: the next event's slot, stamped now.
    [[gnu::hot]] Event& Next();

    EventSink& sink_;
    EngineTime& time_;
    // Taken before the owner's lock is released, so that batches reach the sink in order.
    std::mutex publishMu_;
    // Under the owner's lock: the events noted since the last post, in slots_[0, noted_). The
    // slots past them hold events of earlier batches, whose members' storage new ones use again.
    EventBatch slots_;
    std::size_t noted_ = 0;
    // Under publishMu_: the slots of the batch being posted, then kept until the next post.
    EventBatch posting_;
};

}  // namespace zqk
