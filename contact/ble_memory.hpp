#pragma once
// An in-memory radio medium, on which the radio interface runs without hardware.
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "contact/ble.hpp"
#include "platform/runtime.hpp"

namespace velkaron_contact::ble {

// Each direction of an in-memory channel buffers this much.
inline constexpr std::size_t memory_pipe_bytes = 64 * 1024;
inline constexpr std::size_t memory_listen_queue = 16;
inline constexpr std::size_t memory_scan_queue = 64;
inline constexpr std::uint16_t memory_first_channel = 129;
inline constexpr auto memory_scan_period = std::chrono::milliseconds(200);

// Two connected in-memory channels.
std::pair<ChannelPtr, ChannelPtr> memory_pipe();

class MemoryRadio;

// The air: shared by the radios made on it.
class MemoryEther : public std::enable_shared_from_this<MemoryEther> {
  public:
    static std::shared_ptr<MemoryEther> make(velkaron_platform::runtime::Handle rt);

    std::shared_ptr<MemoryRadio> radio();
    // A radio that cannot send extended advertisements.
    std::shared_ptr<MemoryRadio> old_radio();
    // Radios set apart neither see each other's advertisements nor connect.
    void set_apart(const BleAddr& a, const BleAddr& b, bool apart);

  private:
    friend class MemoryRadio;
    explicit MemoryEther(velkaron_platform::runtime::Handle rt) : rt_(std::move(rt)) {}
    bool apart_locked(const BleAddr& a, const BleAddr& b) const;

    velkaron_platform::runtime::Handle rt_;
    mutable std::mutex mutex_;
    std::set<std::pair<BleAddr, BleAddr>> apart_;
    std::map<BleAddr, std::vector<std::uint8_t>> adverts_;
    // Advertisement generation per address, so an old handle never removes newer bytes.
    std::map<BleAddr, std::uint64_t> advert_gen_;
    std::map<std::pair<BleAddr, std::uint16_t>, velkaron_platform::channel::Sender<Incoming>>
        listeners_;
    std::uint16_t next_channel_ = memory_first_channel;
    std::uint64_t next_gen_ = 1;
};

class MemoryRadio final : public Radio, public std::enable_shared_from_this<MemoryRadio> {
  public:
    MemoryRadio(std::shared_ptr<MemoryEther> ether, BleAddr addr, bool old)
        : ether_(std::move(ether)), addr_(addr), old_(old) {}

    std::string describe() const override;
    asio::awaitable<IoResult<std::optional<NotAvailable>>> available() override;
    asio::awaitable<IoResult<Listening>> listen() override;
    asio::awaitable<IoResult<StopHandle>> advertise(const Keys& keys,
                                                    std::uint16_t channel) override;
    asio::awaitable<IoResult<velkaron_platform::channel::Receiver<Sighting>>> scan() override;
    asio::awaitable<IoResult<ChannelPtr>> connect(BleAddr addr, std::uint16_t channel) override;
    std::optional<std::string> stop_reason() const override { return std::nullopt; }
    std::optional<BleAddr> own_address() const override { return addr_; }

    // Raw bytes on the air as this radio's advertisement until the handle drops.
    StopHandle advertise_data(std::vector<std::uint8_t> bytes);
    const BleAddr& address() const { return addr_; }

  private:
    std::shared_ptr<MemoryEther> ether_;
    BleAddr addr_;
    bool old_;
};

}  // namespace velkaron_contact::ble
