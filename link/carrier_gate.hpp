#pragma once
// Caps on byte-stream connections that have not carried a valid handshake
// yet, per source address and in total, so that silent or hostile
// connections cannot pin unbounded memory and descriptors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "link/path.hpp"

namespace velkaron_link::carrier {

class StreamGate;

// One admitted connection's slot; given back when dropped.
class GateTicket {
  public:
    ~GateTicket();
    GateTicket(const GateTicket&) = delete;
    GateTicket& operator=(const GateTicket&) = delete;

  private:
    friend class StreamGate;
    struct State;
    GateTicket(std::shared_ptr<State> s, std::string key)
        : state_(std::move(s)), key_(std::move(key)) {}
    std::shared_ptr<State> state_;
    std::string key_;
};

class StreamGate {
  public:
    StreamGate(std::size_t max_total, std::size_t max_per_source);

    // A slot for a new connection from `source` (its address; the port does
    // not count), or none when a cap is reached.
    std::unique_ptr<GateTicket> try_enter(const SocketAddr& source);

    std::size_t in_use() const;
    std::size_t in_use_by(const SocketAddr& source) const;

  private:
    std::shared_ptr<GateTicket::State> state_;
};

}  // namespace velkaron_link::carrier
