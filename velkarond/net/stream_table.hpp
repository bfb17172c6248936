#pragma once
// The table of link stream services: who may use each and how large its
// first message may be; and the handlers the dispatch runs itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "velkarond/net/serve.hpp"

namespace velkarond::net {

namespace core_service {
inline constexpr std::uint64_t sync = 1;
inline constexpr std::uint64_t blobs = 2;
inline constexpr std::uint64_t mailbox = 3;
inline constexpr std::uint64_t rendezvous = 4;
inline constexpr std::uint64_t relay = 5;
inline constexpr std::uint64_t proof = 6;
inline constexpr std::uint64_t signals = 7;
inline constexpr std::uint64_t contact = 8;
}  // namespace core_service

// First-message limits, in bytes. They bound what one stream can make the
// daemon hold before any check of the peer.
namespace limit {
inline constexpr std::size_t proof = 4096;
inline constexpr std::size_t requests = 65536;
inline constexpr std::size_t signals_own = 65792;
inline constexpr std::size_t signals_other = 192;
inline constexpr std::size_t mailbox = 131072;
inline constexpr std::size_t blob_request = 1048576;
inline constexpr std::size_t sync_own = 50331648;
inline constexpr std::size_t sync_other = 262144;
}  // namespace limit

// Semaphores of one session: streams of a session admitted with a mailbox
// token, refused beyond; streams of a contact or invited person, queued
// beyond.
inline constexpr std::size_t token_streams = 8;
inline constexpr std::size_t contact_streams = 32;

// The first Core(1) message: own devices and restoring devices may bring
// whole sets, other people one sealed entry's worth.
std::size_t sync_limit(const PeerKind& kind);
// Core(7): own devices send clipboard records, contacts and invited people
// with a remembered invitation send call signals; none for anyone else.
std::optional<std::size_t> signals_limit(const PeerKind& kind);
// Core(2): own devices, proven restoring devices and contacts.
bool takes_blobs(const PeerKind& kind);
// Streams whose dispatch waits on the contact semaphore.
bool contact_limited(const PeerKind& kind);
// The class as debug text: "Own", "Contact", ...
std::string kind_name(const PeerKind& kind);

asio::awaitable<Done> serve_blob(std::shared_ptr<const Services> services, SessionRef session,
                                 Stream stream);
asio::awaitable<Done> serve_speedtest(std::shared_ptr<const Services> services,
                                      SessionRef session, Stream stream);

}  // namespace velkarond::net
