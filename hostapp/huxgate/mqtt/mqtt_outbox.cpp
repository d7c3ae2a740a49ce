/*
 * Holds the outbox's two stores: Push bounds the waiting queue by dropping its head, Sent records
 * each handed-over message under its mid with a rising order, Confirmed removes it, and Requeue
 * returns the unconfirmed changes to the head before trimming.
 */
#include "hostapp/huxgate/mqtt/mqtt_outbox.h"

#include <algorithm>
#include <vector>

namespace hg::mqtt {

bool Outbox::Push(const ValueMessage &m) {
    if (max_ == 0) {
        ++dropped_;
        return false;
    }
    bool kept = true;
    if (queue_.size() >= max_) {
        queue_.pop_front();
        ++dropped_;
        kept = false;
    }
    queue_.push_back(m);
    return kept;
}

void Outbox::Sent(int mid, const ValueMessage &m) {
    inFlight_[mid] = Sending{order_++, m};
}

bool Outbox::Confirmed(int mid) {
    return inFlight_.erase(mid) > 0;
}

size_t Outbox::Requeue() {
    std::vector<Sending> back;
    for (auto &[mid, s] : inFlight_) {
        if (s.message.change) {
            back.push_back(s);
        }
    }
    inFlight_.clear();
    // The map is keyed by mid, not by send order, so sorting on order and pushing to the front
    // from the newest keeps the earliest sent at the head.
    std::sort(back.begin(), back.end(), [](const Sending &a, const Sending &b) { return a.order < b.order; });
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
        queue_.push_front(it->message);
    }
    while (queue_.size() > max_) {
        queue_.pop_front();
        ++dropped_;
    }
    for (ValueMessage &m : queue_) {
        m.hist = true;
    }
    return back.size();
}

} // namespace hg::mqtt
