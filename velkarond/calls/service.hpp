#pragma once
// The hub's calls service: the call state of control/calls.hpp with the
// call-media stream's operations carried out on the hub's calls.

#include <memory>

#include "velkarond/control/calls.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

class HubCalls final : public Service {
  public:
    explicit HubCalls(std::weak_ptr<daemon::Daemon> hub) : hub_(std::move(hub)) {}

    std::optional<CallId> group_call() override;
    void reset_group_pictures(const CallId& call, bool clear_window) override;
    void say_asks(const CallId& call, Asks asks) override;
    void send_audio(Bytes payload) override;
    void send_frame(const Format& format, Bytes payload, std::optional<std::uint64_t> size) override;
    void window_key(const Short& from, std::uint64_t size) override;
    void set_level(const Short& from, std::uint8_t level) override;
    void set_viewport(std::uint16_t width, std::uint16_t height) override;
    void send_camera(bool camera) override;
    asio::awaitable<void> take_video_if_camera() override;

  private:
    std::weak_ptr<daemon::Daemon> hub_;
};

// Makes the hub's calls service and sets it as the hub's, with the member
// devices of a group read from the core.
void join_calls(daemon::Daemon& hub);

}  // namespace velkarond::calls
