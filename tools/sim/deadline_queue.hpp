// The driver model's deadlines, in the order they fall due. Event bytes go
// at their time, so they are kept apart from the rest, which wait for what
// the queue of calls proves. A trigger, release or close leaves its old
// deadlines queued: they no longer match their owner (live says so) and are
// dropped as they come up, which costs less than finding and removing them.
#pragma once

#include "events.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace revozavoz::sim {

enum class due_kind : std::uint8_t { ping, countdown, init, announcement };

struct due {
    time_point at;
    due_kind kind;
    std::uint64_t owner;  // connection id, or the announcement's number
    std::uint64_t generation;
};

class deadline_queue {
public:
    // live_count: how many owners can have a deadline now. Long timeouts
    // triggered often would leave moot deadlines piling up far from the top:
    // they are swept once they outnumber the live ones.
    template <class Live>
    void push(const due &d, std::size_t live_count, Live live) {
        std::vector<entry> &heap = d.kind == due_kind::ping ? pings_ : others_;
        if (heap.size() > 64 && heap.size() > 4 * live_count) {
            std::erase_if(heap, [&](const entry &e) { return !live(e.d); });
            std::make_heap(heap.begin(), heap.end(), std::greater<>{});
        }
        heap.push_back({d, queued_++});
        std::push_heap(heap.begin(), heap.end(), std::greater<>{});
    }

    // The earliest live deadline that has fallen due: an event byte's up to
    // now, any other up to judged_until.
    template <class Live>
    std::optional<due> pop_due(time_point judged_until, time_point now, Live live) {
        for (;;) {
            const bool ping_due = !pings_.empty() && pings_.front().d.at <= now;
            const bool other_due = !others_.empty() && others_.front().d.at <= judged_until;
            if (!ping_due && !other_due) return std::nullopt;
            const due d = pop(ping_due && (!other_due || !(pings_.front() > others_.front())) ? pings_ : others_);
            if (live(d)) return d;
        }
    }

    // The earliest live deadline still to come.
    template <class Live>
    std::optional<time_point> next(Live live) {
        std::optional<time_point> earliest;
        for (std::vector<entry> *heap : {&pings_, &others_}) {
            while (!heap->empty() && !live(heap->front().d)) pop(*heap);
            if (!heap->empty() && (!earliest || heap->front().d.at < *earliest)) earliest = heap->front().d.at;
        }
        return earliest;
    }

private:
    struct entry {
        due d;
        std::uint64_t order;  // equal times keep the order they were set in
        bool operator>(const entry &other) const {
            return d.at != other.d.at ? d.at > other.d.at : order > other.order;
        }
    };

    static due pop(std::vector<entry> &heap) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
        const due d = heap.back().d;
        heap.pop_back();
        return d;
    }

    // Min-heaps.
    std::vector<entry> pings_;
    std::vector<entry> others_;
    std::uint64_t queued_ = 0;
};

}  // namespace revozavoz::sim
