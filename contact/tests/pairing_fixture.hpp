/*
 * Builds test devices and plays the typer's half of a pairing by hand, so a test can send, repeat
 * or withhold single messages. A HandTyper starts with hello, reads the shower's nonce from the
 * reply with nonce_of and passes it to share_msg, which leaves the CPace state that take_share
 * needs. That call uses the state up and leaves the key k, which confirm and info dereference. The
 * helpers sit in an unnamed namespace, so a test file that includes them gets its own copy.
 */
#pragma once
// Devices and a hand-driven typer for the pairing tests.
#include <memory>
#include <optional>

#include "contact/code.hpp"
#include "contact/pairing_shower.hpp"
#include "crypto/cpace.hpp"
#include "crypto/random.hpp"

namespace pairing_test {
namespace {

using namespace velkaron_contact;
using namespace velkaron_contact::pairing;

[[maybe_unused]] LocalDevice device(std::string name, std::optional<Key32> identity,
                          std::optional<std::uint64_t> power) {
    // Built once and reused, so devices made here share one link key and differ by their signing
    // key, which is new on each call.
    static const auto link = velkaron_crypto::hybrid::HybridKeyPair::generate();
    return LocalDevice{
        power,
        std::move(name),
        std::make_shared<const velkaron_crypto::sign::SigningKey>(
            velkaron_crypto::sign::SigningKey::generate()),
        link.public_key(),
        endpoint::EndpointAddr::make(endpoint::CarrierKind::Udp,
                                     velkaron_link::carrier::SocketAddr::v4(127, 0, 0, 1, 4000)),
        identity,
    };
}

[[maybe_unused]] Key32 identity_id() {
    Key32 id{};
    id.fill(0x1D);
    return id;
}

// The typer's side of the exchange, one message at a time.
struct HandTyper {
    HandTyper(PeerId id_, code::PairingCode code_) : id(std::move(id_)), code(code_) {}
    PeerId id;
    code::PairingCode code;
    Nonce16 nonce = velkaron_crypto::random::random_bytes<16>();
    std::optional<velkaron_crypto::cpace::Cpace> cpace;
    std::array<std::uint8_t, 32> share{};
    std::optional<Secret32> k;

    std::vector<std::uint8_t> hello() const { return msg(msg_hello, nonce); }

    static std::optional<Nonce16> nonce_of(const std::vector<std::uint8_t>& reply) {
        auto m = parse(reply);
        if (!m || m->first != msg_hello) return std::nullopt;
        const auto* b = m->second.get(1)->as_bytes();
        Nonce16 n{};
        std::copy(b->begin(), b->end(), n.begin());
        return n;
    }

    std::vector<std::uint8_t> share_msg(const Nonce16& shower) {
        // The shower's nonce goes in before the typer's; swapped, they give another session id and
        // the two sides end with different keys.
        const auto sid = session_id(code.channel(), shower, nonce);
        const auto pw = code.password();
        cpace = velkaron_crypto::cpace::Cpace::start(
            velkaron_crypto::cpace::Role::Initiator,
            {reinterpret_cast<const std::uint8_t*>(pw.view().data()), pw.size()}, {}, sid, {});
        share = cpace->share();
        return msg(msg_share, share);
    }

    // Takes the shower's share reply; true when CPace finished.
    bool take_share(const std::vector<std::uint8_t>& reply) {
        auto m = parse(reply);
        // A wrong password still finishes here, because the two sides just derive different keys;
        // the difference shows when the confirm tag is checked.
        auto isk = std::move(*cpace).finish(*m->second.get(1)->as_bytes(), {});
        cpace.reset();
        if (!isk) return false;
        k = isk->key32();
        return true;
    }

    std::vector<std::uint8_t> confirm() const { return msg(msg_confirm, confirm_tag(*k, share)); }
    std::vector<std::uint8_t> info(const LocalDevice& local) const {
        return seal_info(*k, local, std::nullopt, PairRole::Typer);
    }
};

[[maybe_unused]] asio::ip::udp::endpoint addr(std::uint16_t port) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

}  // namespace
}  // namespace pairing_test
