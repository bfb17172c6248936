#pragma once
// What the first message of a Core(1) stream leads to, decided from the
// message and the hub's view of its set before anything is sent or read
// further: the sync service then carries the step out on the stream.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "encoding/value.hpp"
#include "velkarond/net/access.hpp"

namespace velkarond::net {

// The hub as the first message's handling reads it, for one peer.
class FirstView {
  public:
    virtual ~FirstView() = default;
    // What the peer may do with the set.
    virtual Access access(const Key32& label) = 0;
    // The objects messages answering a want from what is held, in one
    // hold of the core lock.
    virtual std::vector<Message> answer_want(const Key32& label, std::span<const Key32> ids) = 0;
    // The announced ids not held, in their order, and whether the set
    // waits for missing parents.
    virtual std::pair<std::vector<Key32>, bool> lacking(const Key32& label, std::span<const Key32> ids) = 0;
};

struct FirstStep {
    enum class Kind : std::uint8_t {
        Reset,      // not a sync message, or an answer opening a stream
        Drain,      // an op this software does not speak: read to the end, keep nothing
        Finish,     // a want: send `answers` (none when the peer may not read), then finish
        Ingest,     // objects the peer may hand over: take `objects` in
        Fetch,      // announced ids not held: ask the peer for `missing`
        Reconcile,  // all announced ids held, but the set waits for parents
        Exchange,   // a turn: the answering run takes the stream
        Nothing,    // refused, or nothing to do: the stream is dropped
    };
    Kind kind = Kind::Nothing;
    // The message's set; zero when it is no sync message.
    Key32 label{};
    // Op 1 or 5: the peer runs software from before the exchange protocol.
    std::optional<std::uint64_t> older;
    Access access;
    std::vector<Message> answers;
    std::vector<Bytes> objects;
    std::vector<Key32> missing;
    std::optional<Message> turn;
};

FirstStep first_step(FirstView& hub, const velkaron_encoding::value::Value& first);

}  // namespace velkarond::net
