#pragma once
// Link frames: the records carried in the plaintext of data packets.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "encoding/value.hpp"
#include "link/bytes.hpp"

namespace velkaron_link::frame {

struct Service {
    enum class Kind : std::uint8_t { Core, App };
    Kind kind = Kind::Core;
    std::uint64_t core = 0;
    std::array<std::uint8_t, 32> app{};

    static Service core_service(std::uint64_t n) { return Service{Kind::Core, n, {}}; }
    static Service app_service(const std::array<std::uint8_t, 32>& id) {
        return Service{Kind::App, 0, id};
    }
    bool operator==(const Service& o) const {
        return kind == o.kind && (kind == Kind::Core ? core == o.core : app == o.app);
    }
    std::string debug() const;
};

enum class Priority : std::uint8_t { RealTime = 0, Interactive = 1, Background = 2 };
Priority priority_from(std::uint64_t v);

struct Padding {
    Bytes filler;
    bool operator==(const Padding&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct AckRange {
    std::uint64_t gap = 0, length = 0;
    bool operator==(const AckRange&) const = default;
};
struct Ack {
    std::uint64_t largest = 0;
    std::uint64_t delay_us = 0;
    std::vector<AckRange> ranges;
    bool operator==(const Ack&) const = default;
};
struct Stream {
    std::uint64_t id = 0;
    std::uint64_t offset = 0;
    Bytes data;
    bool fin = false;
    std::optional<Service> service;
    std::optional<Priority> priority;
    bool operator==(const Stream&) const = default;
};
struct Reset {
    std::uint64_t id = 0, reason = 0, final_size = 0;
    bool operator==(const Reset&) const = default;
};
struct Window {
    std::uint64_t id = 0, max = 0;
    bool operator==(const Window&) const = default;
};
struct Datagram {
    std::array<std::uint8_t, 16> channel{};
    Bytes data;
    bool operator==(const Datagram&) const = default;
};
struct PathChallenge {
    std::uint64_t token = 0;
    bool operator==(const PathChallenge&) const = default;
};
struct PathResponse {
    std::uint64_t token = 0;
    bool operator==(const PathResponse&) const = default;
};
struct ObservedAddress {
    Bytes ip;  // 4 or 16 bytes
    std::uint16_t port = 0;
    bool operator==(const ObservedAddress&) const = default;
};
struct Rekey {
    Bytes key;
    bool operator==(const Rekey&) const = default;
};
struct RekeyReply {
    Bytes ciphertext;
    bool operator==(const RekeyReply&) const = default;
};
struct CloseReason {
    std::string text;
    bool operator==(const CloseReason&) const = default;
};
struct ProofBody {
    std::array<std::uint8_t, 32> identity{};
    std::array<std::uint8_t, 32> device_key{};
    std::array<std::uint8_t, 64> signature{};
    bool operator==(const ProofBody&) const = default;
};
struct Proof {
    std::optional<ProofBody> body;
    bool operator==(const Proof&) const = default;
};
struct Unknown {
    std::uint64_t kind = 0;
    bool operator==(const Unknown&) const = default;
};

// Kind = variant index + 1 for the fourteen known kinds.
using FrameVariant =
    std::variant<Padding, Ping, Ack, Stream, Reset, Window, Datagram, PathChallenge, PathResponse,
                 ObservedAddress, Rekey, RekeyReply, CloseReason, Proof, Unknown>;

struct Frame {
    FrameVariant v;

    template <class T>
    Frame(T t) : v(std::move(t)) {}
    Frame() : v(Ping{}) {}

    std::uint64_t kind() const;
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }
    template <class T>
    const T& as() const {
        return std::get<T>(v);
    }
    template <class T>
    T& as() {
        return std::get<T>(v);
    }
    bool operator==(const Frame& o) const { return v == o.v; }

    // The frame as a canonical record value.
    velkaron_encoding::value::Value to_record() const;
    void encode_into(Bytes& out) const;
    std::size_t encoded_len() const;
};

struct FrameError {
    const char* text;
    std::string display() const { return std::string("invalid frame: ") + text; }
};

// From a record to a frame; error text on failure.
std::variant<Frame, FrameError> from_record(const velkaron_encoding::value::Value& record);

std::variant<std::vector<Frame>, FrameError> decode_frames(ByteView plaintext);
Bytes encode_frames(const std::vector<Frame>& frames);

// A stream frame as received: its data is a view into the plaintext it was
// decoded from.
struct StreamView {
    std::uint64_t id = 0;
    std::uint64_t offset = 0;
    ByteView data;
    bool fin = false;
    std::optional<Service> service;
    std::optional<Priority> priority;
};

// An ack frame as received: its ranges are `count` entries of the list's
// range store from `first` on.
struct AckView {
    std::uint64_t largest = 0;
    std::uint64_t delay_us = 0;
    std::size_t first = 0, count = 0;
};

// The frames of one packet. The common stream and ack shapes are held as
// views, every other frame whole; a connection keeps one list and decodes
// every packet into it, so its storage is allocated once, not per packet.
struct FrameList {
    using Item = std::variant<Frame, StreamView, AckView>;
    std::vector<Item> items;
    std::vector<AckRange> ranges;

    std::span<const AckRange> ranges_of(const AckView& a) const {
        return std::span<const AckRange>(ranges).subspan(a.first, a.count);
    }
    void clear() {
        items.clear();
        ranges.clear();
    }
};

// Decodes into `out` (cleared first); the views in it stay valid as long as
// `plaintext` does. The same frames and the same errors as decode_frames.
std::optional<FrameError> decode_frames_into(ByteView plaintext, FrameList& out);

// The bytes Frame(Ack{...}).encode_into writes, without building the frame.
void encode_ack(Bytes& out, std::uint64_t largest, std::uint64_t delay_us,
                std::span<const AckRange> ranges);
std::size_t ack_encoded_len(std::uint64_t largest, std::uint64_t delay_us,
                            std::span<const AckRange> ranges);

void encode_stream_frame(Bytes& out, std::uint64_t id, std::uint64_t offset, ByteView data,
                         bool fin, const std::optional<Service>& service,
                         std::optional<Priority> priority);
void encode_stream_frame_parts(Bytes& out, std::uint64_t id, std::uint64_t offset, ByteView a,
                               ByteView b, bool fin, const std::optional<Service>& service,
                               std::optional<Priority> priority);
std::size_t stream_frame_overhead(std::uint64_t id, std::uint64_t offset, std::size_t len, bool fin,
                                  const std::optional<Service>& service,
                                  std::optional<Priority> priority);

}  // namespace velkaron_link::frame
