#pragma once
// One request through a fresh client of a running hub's control socket:
// the reply record, or the refusal's status and text.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "interface/request.hpp"
#include "interface/table/requests.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"
#include "velkarond/tests/own_devices.hpp"
#include "velkarond/transport/transport.hpp"

namespace {

// Status 99 stands for what the server never said: no socket, nothing
// sent, no reply in 30 s, or a reply that cannot be read.
using SocketRefusal = std::pair<std::uint64_t, std::string>;

// The reply to one message, or none when the server never answered.
inline std::optional<std::vector<std::uint8_t>> exchange(velkaron_platform::runtime::Handle runtime,
                                                         const std::filesystem::path& socket,
                                                         const std::vector<std::uint8_t>& message) {
    std::optional<velkarond::transport::Halves> client;
    own_devices::until([&] {
        auto h = runtime.block_on(velkarond::transport::connect(runtime, socket));
        if (h) client.emplace(std::move(*h));
        return client.has_value();
    });
    if (!client || !runtime.block_on(client->writer.send(message))) return std::nullopt;
    auto got = runtime.block_on(velkaron_platform::timer::timeout(std::chrono::seconds(30), client->reader.recv()));
    auto* bytes = got ? std::get_if<std::vector<std::uint8_t>>(&*got) : nullptr;
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

template <class A>
std::vector<std::uint8_t> request_of(const A& args) {
    auto m = velkaron_interface::table::Ask<A>::encode(args);
    if (!m) std::abort();
    return std::move(*m);
}

template <class R, class A>
std::expected<R, SocketRefusal> over_socket(velkaron_platform::runtime::Handle runtime,
                                            const std::filesystem::path& socket, const A& args) {
    namespace typed = velkaron_interface::typed;
    const auto bytes = exchange(runtime, socket, request_of(args));
    if (!bytes) return std::unexpected(SocketRefusal{99, "no reply"});
    auto read = typed::read_reply_into<R>(velkaron_interface::table::Ask<A>::entry().name, *bytes);
    if (read) return std::move(*read);
    if (auto* f = std::get_if<typed::Failed>(&read.error())) return std::unexpected(SocketRefusal{f->status, f->message});
    return std::unexpected(SocketRefusal{99, "unreadable"});
}

// The status and text of the reply to one message; {0, ""} for a success.
inline SocketRefusal status_of(velkaron_platform::runtime::Handle runtime, const std::filesystem::path& socket,
                               const std::vector<std::uint8_t>& message) {
    namespace typed = velkaron_interface::typed;
    const auto bytes = exchange(runtime, socket, message);
    if (!bytes) return {99, "no reply"};
    auto r = typed::reply_record(*bytes);
    if (r) return {0, ""};
    if (auto* f = std::get_if<typed::Failed>(&r.error())) return {f->status, f->message};
    return {99, "unreadable"};
}

}  // namespace
