#pragma once
// Devices, and the people of contact_people, asked through their hubs'
// control sockets as a client asks: one new connection per request, the
// reply read as the request's record or as its refusal.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "interface/request.hpp"
#include "interface/table/requests.hpp"
#include "platform/timer.hpp"
#include "velkarond/transport/transport.hpp"
#include "velkarond/tests/contact_people.hpp"

namespace {

namespace control_people {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A refusal as status and text; status 99 when nothing readable came.
struct Refused {
    std::uint64_t status = 0;
    std::string text;
    bool operator==(const Refused&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Refused& r) {
    return o << r.status << " \"" << r.text << "\"";
}

// One request message of the device's client for the request named,
// answered within `limit`.
template <class R>
std::expected<R, Refused> ask_message(own_devices::Device& device, std::string_view name, const Bytes& message,
                                      std::chrono::seconds limit = 60s) {
    namespace transport = velkarond::transport;
    auto& runtime = device.hub()->runtime;
    std::optional<transport::Halves> c;
    // The run binds the control socket a moment after it starts.
    own_devices::until([&] {
        auto h = runtime.block_on(transport::connect(runtime, device.paths().socket));
        if (h) c.emplace(std::move(*h));
        return c.has_value();
    });
    if (!c) return std::unexpected(Refused{99, "no control socket"});
    if (auto sent = runtime.block_on(c->writer.send(message)); !sent)
        return std::unexpected(Refused{99, sent.error().message()});
    auto got = runtime.block_on(velkaron_platform::timer::timeout(limit, c->reader.recv()));
    if (!got) return std::unexpected(Refused{99, "no reply in time"});
    const auto* bytes = std::get_if<Bytes>(&*got);
    if (!bytes) return std::unexpected(Refused{99, "the connection ended"});
    auto read = velkaron_interface::typed::read_reply_into<R>(name, *bytes);
    if (read) return std::move(*read);
    auto r = velkaron_interface::typed::reply_record(*bytes);
    if (!r)
        if (auto* f = std::get_if<velkaron_interface::typed::Failed>(&r.error()))
            return std::unexpected(Refused{f->status, f->message});
    return std::unexpected(Refused{99, "unreadable"});
}
template <class R>
std::expected<R, Refused> ask_message(contact_people::Person& who, std::string_view name, const Bytes& message,
                                      std::chrono::seconds limit = 60s) {
    return ask_message<R>(who.device, name, message, limit);
}

// One request of the device's client, answered within `limit`.
template <class R, class A>
std::expected<R, Refused> ask(own_devices::Device& device, const A& args, std::chrono::seconds limit = 60s) {
    auto message = velkaron_interface::table::Ask<A>::encode(args);
    if (!message) return std::unexpected(Refused{99, message.error().text});
    return ask_message<R>(device, velkaron_interface::table::Ask<A>::entry().name, *message, limit);
}
// One request of `who`'s client.
template <class R, class A>
std::expected<R, Refused> ask(contact_people::Person& who, const A& args, std::chrono::seconds limit = 60s) {
    return ask<R>(who.device, args, limit);
}

// A reference by name, as a user types it.
inline velkaron_interface::typed::Reference named(std::string text) {
    return velkaron_interface::typed::Reference::text(std::move(text));
}
template <std::size_t N>
velkaron_interface::typed::Reference id_of(const std::array<std::uint8_t, N>& id) {
    return velkaron_interface::typed::Reference::id(Bytes(id.begin(), id.end()));
}

}  // namespace control_people

}  // namespace
