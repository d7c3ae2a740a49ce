// The MQTT front's value messages on their way to the broker: a bounded
// queue of messages waiting (while the broker is away, or while the
// messages handed over already fill the window), and the messages handed
// to the client library that the broker has not confirmed yet. When the
// connection drops, the unconfirmed changes go back to the head of the
// queue in the order they were sent, so that nothing the broker did not
// acknowledge is lost. No broker here; the front drives it.
#ifndef HUXGATE_MQTT_OUTBOX_H
#define HUXGATE_MQTT_OUTBOX_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

namespace hg::mqtt {

struct ValueMessage {
    uint32_t gate = 0; // the front's gate index
    uint16_t value = 0;
    uint8_t quality = 0;  // hg::Quality
    bool hist = false;    // sent after an outage: not retained, marked "hist"
    bool change = true;   // a change; false for a republished value (heartbeat, rebirth), never kept
    int64_t tsWallMs = 0; // the latest good read that covered the gate
};

class Outbox {
  public:
    // Messages waiting at most; the oldest go beyond. 0: none wait.
    explicit Outbox(size_t max) : max_(max) {}

    // Queues a message at the tail, dropping the oldest when full. False
    // when a message was dropped (or `m` itself, with max 0).
    bool Push(const ValueMessage &m);
    bool Empty() const { return queue_.empty(); }
    size_t Size() const { return queue_.size(); }
    size_t Max() const { return max_; }
    const ValueMessage &Front() const { return queue_.front(); }
    void Pop() { queue_.pop_front(); }

    // A message handed to the client library under `mid`.
    void Sent(int mid, const ValueMessage &m);
    // The broker has message `mid` (QoS 1: acknowledged; QoS 0: written
    // out). False when `mid` is none of these messages.
    bool Confirmed(int mid);
    size_t InFlight() const { return inFlight_.size(); }

    // The connection is gone: the unconfirmed changes go back to the head
    // of the queue in the order they were sent (republished values are
    // forgotten), and everything queued becomes hist. The oldest are
    // dropped beyond the bound. How many went back.
    size_t Requeue();

    // Messages dropped since the start.
    uint64_t Dropped() const { return dropped_; }

  private:
    struct Sending {
        uint64_t order;
        ValueMessage message;
    };
    size_t max_;
    std::deque<ValueMessage> queue_;
    std::map<int, Sending> inFlight_;
    uint64_t order_ = 0;
    uint64_t dropped_ = 0;
};

} // namespace hg::mqtt

#endif // HUXGATE_MQTT_OUTBOX_H
