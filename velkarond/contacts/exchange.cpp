/*
 * Turns stream values into contact messages and back, bounds the wait for one, and decides what an
 * invitee does with the inviter's first answer. A received value has to be a record and then a
 * contact message, or it is an error. What receive_within yields can go to course, which runs
 * course_by with a lookup that locks the core only while a genesis is being compared.
 */
#include "velkarond/contacts/exchange.hpp"

#include "platform/timer.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::contacts {

std::expected<ContactMessage, Error> contact_message(const velkaron_encoding::value::Value& value) {
    const auto* record = value.as_record();
    if (!record) return std::unexpected(Error("not a record"));
    auto message = ContactMessage::from_record(*record);
    if (!message) return std::unexpected(Error("not a contact message"));
    return std::move(*message);
}

asio::awaitable<std::expected<void, Error>> send(Stream& stream, const ContactMessage& message) {
    const velkaron_encoding::value::Value value(message.to_record());
    auto sent = co_await stream.send_message(value);
    if (!sent) co_return std::unexpected(Error(sent.error().display()));
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::optional<ContactMessage>, Error>> receive_within(
    Stream& stream, std::chrono::milliseconds wait) {
    auto got = co_await velkaron_platform::timer::timeout(wait, receive(stream));
    // A wait that ran out looks the same as a stream the peer ended, and course_by answers both
    // with a stop. A failed read stays an error.
    if (!got) co_return std::optional<ContactMessage>();
    co_return std::move(*got);
}

Course course_by(const std::optional<ContactMessage>& received, const std::optional<Key32>& known,
                 const std::function<std::optional<Key32>(std::span<const std::uint8_t>)>& space_of) {
    const Course stop = Course::stop("they did not go on");
    if (!received) return stop;
    if (const auto* genesis = std::get_if<Genesis>(&received->v)) {
        if (!known) return Course::make_new(genesis->genesis);
        // A genesis with no id gives none, which cannot equal a known space. With space A known,
        // an offer of A gives Again, while B or none gives SendBack; the course carries A each
        // time.
        const auto offered = space_of(genesis->genesis);
        return Course::on(offered == known ? Course::Kind::Again : Course::Kind::SendBack, *known);
    }
    if (std::holds_alternative<Confirm>(received->v)) {
        if (known) return Course::on(Course::Kind::Again, *known);
        return Course::stop("they already have you as a contact, though you do not have them; nothing was made");
    }
    return stop;
}

Course course(const std::optional<ContactMessage>& received, const std::optional<Key32>& known,
              daemon::Daemon& hub) {
    return course_by(received, known, [&hub](std::span<const std::uint8_t> bytes) {
        auto core = hub.core();
        return core->space_of_genesis(bytes);
    });
}

std::optional<Bytes> genesis_of(daemon::Daemon& hub, const Key32& space) {
    // The guard has to last until the genesis is encoded, since `open` points into the core's
    // holders.
    auto core = hub.core();
    const auto* open = core::open_in(core->holders, space);
    if (!open) return std::nullopt;
    const auto sealed = open->sealed(space);
    if (!sealed) return std::nullopt;
    return sealed->encode();
}

}  // namespace velkarond::contacts
