#pragma once
// A session that is nothing but what a test sets on it: its keys, carrier,
// path and whether it closed. Shared by the tests and fuzzers of the
// services that only read a session.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velkarond/peers/peer_session.hpp"

namespace velkarond::tests {

class BareSession final : public daemon::PeerSession {
  public:
    explicit BareSession(daemon::Key32 key, std::optional<daemon::Key32> device = std::nullopt,
                         bool incoming = true)
        : key_(key), incoming_(incoming) {
        if (device) {
            daemon::PeerIdentity id{};
            id.device_key = *device;
            identity = id;
        }
    }

    daemon::Key32 peer_key() const override { return key_; }
    std::optional<daemon::Key32> link_fingerprint() const override { return std::nullopt; }
    bool incoming() const override { return incoming_; }
    daemon::Admission admission() const override { return admitted.value_or(daemon::Admission{}); }
    daemon::CarrierKind carrier() const override { return kind; }
    bool is_relayed() const override { return relayed; }
    std::optional<daemon::SocketAddr> remote_addr() const override { return remote; }
    std::optional<daemon::PeerIdentity> peer_identity() const override { return identity; }
    bool is_closed() const override { return closed.load(); }
    std::optional<daemon::CloseReason> close_reason() const override { return std::nullopt; }
    void close(std::string text) override {
        std::lock_guard lock(mutex_);
        closes_.push_back(std::move(text));
        closed.store(true);
    }
    void abandon() override {}
    void check() override {}

    // The reasons it was closed with, in order.
    std::vector<std::string> closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }

    // Set before the session is shared.
    daemon::CarrierKind kind = daemon::CarrierKind::Udp;
    bool relayed = false;
    std::optional<daemon::SocketAddr> remote;
    std::optional<daemon::PeerIdentity> identity;
    std::optional<daemon::Admission> admitted;
    std::atomic<bool> closed{false};

  private:
    daemon::Key32 key_;
    bool incoming_;
    mutable std::mutex mutex_;
    std::vector<std::string> closes_;
};

}  // namespace velkarond::tests
