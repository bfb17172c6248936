#pragma once
// Bluetooth LE without an adapter: the radio interface an adapter
// implements, its byte channels, the 66-byte advertisement with four
// rotating tags, and the keys the tags are made with.
#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "contact/ble_addr.hpp"
#include "crypto/secret.hpp"
#include "link/carrier.hpp"
#include "platform/channel.hpp"

namespace velkaron_contact::ble {

using KeyView = std::span<const std::uint8_t, 32>;
using velkaron_crypto::secret::Secret32;

inline constexpr std::size_t slot_count = 4;
inline constexpr std::size_t advert_size = 2 + 16 * slot_count;

enum class TagType : std::uint8_t { Discovery = 0, Presence = 1, Pairing = 2 };

struct Tag {
    std::array<std::uint8_t, 8> nonce{};
    std::array<std::uint8_t, 8> mac{};

    static Tag make(KeyView key, const std::array<std::uint8_t, 8>& nonce);
    // 16 random bytes: a slot that matches no key.
    static Tag filler();
    bool matches(KeyView key) const;
    bool operator==(const Tag&) const = default;
};

struct Advert {
    std::vector<Tag> tags;
    std::uint16_t channel = 0;

    std::vector<std::uint8_t> encode() const;
    // Exactly 66 bytes, else none.
    static std::optional<Advert> decode(std::span<const std::uint8_t> bytes);
    bool has(KeyView key) const;
    bool operator==(const Advert&) const = default;
};

// Ordered (tag type, key) pairs; the keys wipe themselves.
struct Keys {
    std::vector<std::pair<TagType, Secret32>> keys;

    // Discovery and presence keys always get a slot; pairing and one-time
    // keys share the rest at random; fresh nonces and order every call.
    static Advert advert(const Keys& keys, std::uint16_t channel);
};

// Derived over the LEB128 varint of the channel number.
Secret32 pairing_key(std::uint16_t channel);
Secret32 one_time_key(std::span<const std::uint8_t> invitation_secret);

// Why the radio cannot be used; no text: too old for extended advertising.
struct NotAvailable {
    std::optional<std::string> text;
    std::string message() const;
};

struct Sighting {
    std::vector<std::uint8_t> advert;
    BleAddr from;
};

// One connection-oriented channel to one device.
class Channel : public velkaron_link::carrier::ByteReader,
                public velkaron_link::carrier::ByteWriter {
  public:
    // End of stream is asio::error::eof.
    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
        std::span<std::uint8_t> into) override = 0;
    asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> bytes) override = 0;
    virtual asio::awaitable<std::error_code> flush() = 0;
    void shutdown() override = 0;
    // The pieces in order as one write.
    virtual asio::awaitable<std::error_code> write_vectored(
        std::span<const std::span<const std::uint8_t>> pieces);
};
using ChannelPtr = std::shared_ptr<Channel>;

// The channel as the link's byte channel, for Endpoint::attach.
velkaron_link::carrier::ByteChannel byte_channel(ChannelPtr channel);

// Reads first the bytes given, then from the inner channel.
class Prefixed final : public Channel {
  public:
    Prefixed(std::vector<std::uint8_t> replay, ChannelPtr inner)
        : replay_(std::move(replay)), inner_(std::move(inner)) {}
    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
        std::span<std::uint8_t> into) override;
    asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> bytes) override {
        return inner_->write_all(bytes);
    }
    asio::awaitable<std::error_code> flush() override { return inner_->flush(); }
    void shutdown() override { inner_->shutdown(); }
    asio::awaitable<std::error_code> write_vectored(
        std::span<const std::span<const std::uint8_t>> pieces) override {
        return inner_->write_vectored(pieces);
    }

  private:
    std::vector<std::uint8_t> replay_;
    std::size_t at_ = 0;
    ChannelPtr inner_;
};

// Runs its action once when dropped: an advertisement leaves the air,
// listening stops.
class StopHandle {
  public:
    StopHandle() = default;
    explicit StopHandle(std::function<void()> on_drop) : on_drop_(std::move(on_drop)) {}
    StopHandle(StopHandle&& o) noexcept : on_drop_(std::exchange(o.on_drop_, nullptr)) {}
    StopHandle& operator=(StopHandle&& o) noexcept {
        if (this != &o) {
            run();
            on_drop_ = std::exchange(o.on_drop_, nullptr);
        }
        return *this;
    }
    ~StopHandle() { run(); }

  private:
    void run() {
        if (on_drop_) std::exchange(on_drop_, nullptr)();
    }
    std::function<void()> on_drop_;
};

struct Incoming {
    ChannelPtr channel;
    BleAddr from;
};

struct Listening {
    velkaron_platform::channel::Receiver<Incoming> incoming;
    StopHandle stop;
    std::uint16_t channel = 0;
};

template <class T>
using IoResult = std::expected<T, std::error_code>;

class Radio {
  public:
    virtual ~Radio() = default;
    virtual std::string describe() const = 0;
    // None: available.
    virtual asio::awaitable<IoResult<std::optional<NotAvailable>>> available() = 0;
    virtual asio::awaitable<IoResult<Listening>> listen() = 0;
    // On the air until the handle is dropped.
    virtual asio::awaitable<IoResult<StopHandle>> advertise(const Keys& keys,
                                                            std::uint16_t channel) = 0;
    // The queue closes when the radio stops scanning.
    virtual asio::awaitable<IoResult<velkaron_platform::channel::Receiver<Sighting>>> scan() = 0;
    virtual asio::awaitable<IoResult<ChannelPtr>> connect(BleAddr addr, std::uint16_t channel) = 0;
    virtual std::optional<std::string> stop_reason() const = 0;
    virtual std::optional<BleAddr> own_address() const = 0;
};

}  // namespace velkaron_contact::ble
