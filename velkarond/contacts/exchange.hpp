#pragma once
// The contact exchange on link service 8: its three messages, framed one
// value each, and the invitee's decision on the inviter's first answer.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "contact/invitation.hpp"
#include "link/message.hpp"
#include "link/session.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::contacts {

using Key32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using velkaron_contact::invitation::ContactMessage;
using velkaron_link::session::Stream;
// The invitee's first message, the genesis of a relationship space, and
// the word that a space was taken.
using Introduce = ContactMessage::NewContact;
using Genesis = ContactMessage::SharedSpace;
using Confirm = ContactMessage::AlreadyContact;

inline constexpr std::uint64_t contact_service = 8;
// The most one message may take on the stream.
inline constexpr std::size_t max_message = 65'536;
// The longest wait for one message, as written (before the pace).
inline constexpr std::chrono::milliseconds message_wait{20'000};

// A value read off the stream as a contact message.
std::expected<ContactMessage, Error> contact_message(const velkaron_encoding::value::Value& value);

asio::awaitable<std::expected<void, Error>> send(Stream& stream, const ContactMessage& message);

// One message; none when the peer ended the stream cleanly first.
template <velkaron_link::message::ByteSource S>
asio::awaitable<std::expected<std::optional<ContactMessage>, Error>> receive(S& source) {
    using Result = std::expected<std::optional<ContactMessage>, Error>;
    auto value = co_await velkaron_link::message::read_message(source, max_message);
    if (!value) co_return Result(std::unexpect, Error(value.error().display()));
    if (!*value) co_return Result(std::nullopt);
    auto message = contact_message(**value);
    if (!message) co_return Result(std::unexpect, message.error());
    co_return Result(std::move(*message));
}

// One message within the wait; none also when the wait ran out.
asio::awaitable<std::expected<std::optional<ContactMessage>, Error>> receive_within(
    Stream& stream, std::chrono::milliseconds wait);

// What the invitee does after the inviter's first answer.
struct Course {
    enum class Kind : std::uint8_t { New, Again, SendBack, Stop };
    Kind kind = Kind::Stop;
    Bytes genesis;    // New
    Key32 space{};    // Again, SendBack
    std::string why;  // Stop

    static Course stop(std::string why) {
        Course c;
        c.why = std::move(why);
        return c;
    }
    static Course on(Kind kind, const Key32& space) {
        Course c;
        c.kind = kind;
        c.space = space;
        return c;
    }
    static Course make_new(Bytes genesis) {
        Course c;
        c.kind = Kind::New;
        c.genesis = std::move(genesis);
        return c;
    }
    bool operator==(const Course&) const = default;
};

// The decision table; `space_of` turns genesis bytes into their space id.
Course course_by(const std::optional<ContactMessage>& received, const std::optional<Key32>& known,
                 const std::function<std::optional<Key32>(std::span<const std::uint8_t>)>& space_of);
// The same with the core's `space_of_genesis`, under the core lock.
Course course(const std::optional<ContactMessage>& received, const std::optional<Key32>& known,
              daemon::Daemon& hub);

// The encoded sealed genesis of a held space; none when it is not open here.
std::optional<Bytes> genesis_of(daemon::Daemon& hub, const Key32& space);

}  // namespace velkarond::contacts
