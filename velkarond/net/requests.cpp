/*
 * Answers requests about reaching and relaying to devices, one request a stream. `serve_stream`
 * reads the record, finds what kind of peer asks and sends the reply, if there is one. In between,
 * `answer` offers the request to `hosting::serve_rendezvous`, which handles what concerns a hosted
 * person, and falls back to `serve` when that passes it on. Both choose by peer kind, op and
 * `core4` together, since the same op number leads to different work on the two kinds of stream.
 */
#include "velkarond/net/requests.hpp"

#include <algorithm>

#include "velkarond/net/stream_table.hpp"

namespace velkarond {

namespace {

using Bytes = velkaron_encoding::value::Bytes;

const Bytes* bytes_field(const net::Record& request, std::uint64_t field) {
    // Null both for an absent field and for one that is not bytes.
    const auto* v = request.get(field);
    return v ? v->as_bytes() : nullptr;
}

bool helps(const net::Services& s) { return s.helps && s.helps(); }

// The live session among the present devices whose proven device key is the
// one wanted; none when no such device is here.
net::SessionRef target_of(const std::vector<rendezvous::Present>& present, const Bytes& wanted) {
    for (const auto& p : present) {
        if (!p.session || p.session->is_closed()) continue;
        const auto identity = p.session->peer_identity();
        if (identity && std::ranges::equal(identity->device_key, wanted)) return p.session;
    }
    return nullptr;
}

}  // namespace

}  // namespace velkarond

namespace velkarond::rendezvous {

using net::Services;

asio::awaitable<Reply> serve(const Services& s, const Asker& asker, bool core4,
                             const Record& request) {
    auto& handlers = *s.rendezvous;
    const auto op = op_of(request);

    if (const auto* contact = std::get_if<daemon::peer::Contact>(&asker.kind)) {
        // Without field 3 this branch wins even for a contact that `hosts_me` accepts; the next
        // one sees only requests that carry the field.
        if (core4 && op == 3 && !request.contains(3)) {
            handlers.contact_incoming(contact->person, request);
            co_return std::nullopt;
        }
        if (core4 && op == 3 && s.hosting && s.hosting->hosts_me(contact->person)) {
            handlers.incoming(asker.session, request);
            co_return std::nullopt;
        }
        if (!core4 && op == 2) co_return std::nullopt;
    }

    const auto* own = std::get_if<daemon::peer::Own>(&asker.kind);
    if (!own) {
        // A peer that is not an own device, a contact not answered above included, needs a token
        // here, and even with one it gets just one op on either kind of stream.
        const auto token = handlers.holder_token(asker.kind, request);
        if (!token) co_return error(1);
        if (core4 && op == 2) {
            co_return co_await handlers.connect_holder_among(asker.session, s.presence->own_live(), *token);
        }
        if (!core4 && op == 1) {
            if (!helps(s)) co_return error(5);
            co_return handlers.relay_holder(asker.session, request);
        }
        co_return error(3);
    }

    if (core4) {
        // A request without an op counts as 0 and so ends in error 3.
        switch (op.value_or(0)) {
            case 1: {
                auto addresses = handlers.read_addresses(request.get(1));
                // Must come before the next call, which moves the addresses away.
                if (s.keep_outside) s.keep_outside(own->device, addresses);
                s.presence->present_own(asker.session->peer_key(), asker.session, std::move(addresses));
                co_return Record().with(0, std::uint64_t{1});
            }
            case 2:
                // Field 3 names a contact only when it is exactly 32 bytes; without such a field
                // the request is an ordinary `connect`.
                if (const auto* c = bytes_field(request, 3); c && c->size() == 32) {
                    Key32 contact{};
                    std::copy(c->begin(), c->end(), contact.begin());
                    co_return handlers.connect_contact(asker.session, contact);
                }
                co_return handlers.connect(asker.session);
            case 3:
                handlers.incoming(asker.session, request);
                co_return std::nullopt;
            case 4:
                handlers.heard_addresses(request);
                co_return std::nullopt;
            case 5:
                handlers.answered(asker.session, request);
                co_return std::nullopt;
            default:
                co_return error(3);
        }
    }
    if (op == 1) {
        if (!helps(s)) co_return error(5);
        co_return handlers.open_relay(asker.session, request);
    }
    if (op == 2) co_return std::nullopt;
    co_return error(3);
}

asio::awaitable<Reply> answer(const Services& s, const Asker& asker, bool core4,
                              const Record& request) {
    auto stage = co_await hosting::serve_rendezvous(s, asker, core4, request);
    // An empty `Reply` also ends here: it means handled without an answer, whereas `PassOn` means
    // not handled.
    if (auto* reply = std::get_if<Reply>(&stage)) co_return std::move(*reply);
    co_return co_await serve(s, asker, core4, request);
}

asio::awaitable<net::Done> serve_stream(std::shared_ptr<const Services> services,
                                        SessionRef session, net::Stream stream, bool core4) {
    auto got = co_await stream.recv_message_max(net::limit::requests);
    if (!got) co_return std::unexpected(Error(got.error().display()));
    // The peer ended the stream without a request, which is no error.
    if (!*got) co_return net::Done{};
    // Points into `got`, which therefore has to live until the answer is made.
    const auto* request = (*got)->as_record();
    if (!request) co_return net::Done{};
    const Asker asker{session, services->classify(*session)};
    auto reply = co_await answer(*services, asker, core4, *request);
    if (!reply) co_return net::Done{};
    if (auto sent = co_await stream.send_message(net::Value(std::move(*reply))); !sent)
        co_return std::unexpected(Error(sent.error().display()));
    stream.finish();
    co_return net::Done{};
}

}  // namespace velkarond::rendezvous

namespace velkarond::hosting {

using net::Services;
using rendezvous::error;
using rendezvous::Reply;

namespace {

// The live hosting of the person. On Core(4) only a grant that allows
// rendezvous counts: without it this device does not introduce the person.
std::optional<Serving> hosting_of(Handlers& hosting, const Key32& person, bool core4) {
    for (auto& serving : hosting.serving()) {
        if (serving.person == person && serving.live && (!core4 || serving.rendezvous)) return serving;
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<Stage> serve_rendezvous(const Services& s, const rendezvous::Asker& asker,
                                        bool core4, const Record& request) {
    if (!s.hosting) co_return PassOn{};
    auto& hosting = *s.hosting;
    auto& handlers = *s.rendezvous;
    const auto op = rendezvous::op_of(request);
    const auto* contact = std::get_if<daemon::peer::Contact>(&asker.kind);

    // Presence and answers of a hosted person's devices.
    if (contact && core4 && (op == 1 || op == 5)) {
        // With no live hosting that allows rendezvous, `serve` gets the request and treats it as
        // any contact's.
        if (!hosting_of(hosting, contact->person, true)) co_return PassOn{};
        if (op == 1) {
            auto addresses = handlers.read_addresses(request.get(1));
            s.presence->present_hosted(asker.session->peer_key(), asker.session, contact->person,
                                       std::move(addresses));
            co_return Reply(Record().with(0, std::uint64_t{1}));
        }
        handlers.answered(asker.session, request);
        // Empty, not `PassOn`: otherwise `serve` would be given the same request too.
        co_return Reply();
    }

    // A hosted person's own requests.
    if (contact && !request.contains(1) && !request.contains(3) && op) {
        // Field 1 can carry a mailbox token, so requests with it are left to the part below; ops
        // not matched here fall through too and, lacking field 1, are passed on.
        if (auto serving = hosting_of(hosting, contact->person, core4)) {
            if (core4 && op == 2) {
                co_return Reply(handlers.connect_among(asker.session, hosting.present_of(contact->person)));
            }
            if (!core4 && op == 1) {
                if (!helps(s)) co_return Reply(error(5));
                const auto* wanted = bytes_field(request, 2);
                if (!wanted) co_return PassOn{};
                // The wanted key is matched only against what `present_of` gives for this person.
                auto target = target_of(hosting.present_of(contact->person), *wanted);
                auto budget = hosting.relay_budget(contact->person, *serving);
                // A grant without a relay allowance allows no relaying.
                if (!budget) co_return Reply(error(3));
                co_return Reply(handlers.relay_to(asker.session, std::move(target), std::move(budget)));
            }
        }
    }

    // Holders of a hosted person's mailbox token.
    const auto* field1 = bytes_field(request, 1);
    // The token is filled by a plain copy below, so the length has to be exactly 16 first.
    if (!field1 || field1->size() != 16) co_return PassOn{};
    Token16 token{};
    std::copy(field1->begin(), field1->end(), token.begin());
    // A holder may name any token it holds, not only the one its session
    // was let in by: knowing a token is all it takes to be let in by it, so
    // this gives nothing a second session would not, and one session with
    // this device serves every hosted person the holder has a token for.
    if (!contact && !daemon::is<daemon::peer::Token>(asker.kind)) co_return PassOn{};
    // A token of no hosted person is passed on, since `serve` may still know it through
    // `holder_token`.
    auto owner = hosting.token_owner(token);
    if (!owner) co_return PassOn{};
    // The grant has to allow rendezvous for Core(4), as in `hosting_of`; a relay request on the
    // other kind of stream does not need it.
    if (core4 && !owner->rendezvous) co_return PassOn{};
    auto present = hosting.present_of(owner->person);
    if (core4 && op == 2) {
        co_return Reply(co_await handlers.connect_holder_among(asker.session, std::move(present), token));
    }
    if (!core4 && op == 1) {
        if (!helps(s)) co_return Reply(error(5));
        const auto* wanted = bytes_field(request, 2);
        if (!wanted) co_return PassOn{};
        auto target = target_of(present, *wanted);
        // Relaying for a holder draws on the budget of the hosted person who owns the token, not
        // of the asker.
        auto budget = hosting.relay_budget(owner->person, *owner);
        if (!budget) co_return Reply(error(3));
        co_return Reply(handlers.relay_holder_to(asker.session, std::move(target), std::move(budget), token));
    }
    // The token belongs to a hosted person, so an op that fits neither case is refused here
    // instead of going to `serve`.
    co_return Reply(error(3));
}

}  // namespace velkarond::hosting
