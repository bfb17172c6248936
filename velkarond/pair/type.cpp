// The adding device's side: typing the code, finding the shower, adding
// the new key and device record, and reaching the new device.

// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <utility>

#include "contact/discovery_services.hpp"
#include "contact/pairing_run.hpp"
#include "encoding/text.hpp"
#include "link/carrier.hpp"
#include "platform/channel.hpp"
#include "platform/timer.hpp"
#include "platform/udp.hpp"
#include "space/account.hpp"
#include "velkarond/bluetooth/sightings.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/pair/pair.hpp"
#include "velkarond/pair/reach.hpp"
#include "velkarond/peers/placement.hpp"
#include "velkarond/store/recovery_words.hpp"

namespace velkarond::pair {

namespace {

namespace pairing = velkaron_contact::pairing;
namespace channel = velkaron_platform::channel;
using namespace std::chrono_literals;
using Refused = std::unexpected<Error>;

constexpr auto typer_limit = 30s;

// What one of the two searches ended with.
struct SearchEnd {
    bool lan = false;
    std::optional<asio::ip::udp::endpoint> at;
    std::optional<bluetooth::Seen> seen;
};

asio::awaitable<void> search_lan(velkaron_platform::runtime::Handle rt,
                                 std::optional<velkaron_contact::mdns::MdnsConfig> mdns, std::uint16_t ch,
                                 channel::Sender<SearchEnd> out) {
    auto at = co_await velkaron_contact::discovery::find_pairing(rt, mdns, ch);
    (void)out.try_send(SearchEnd{true, at, std::nullopt});
}

asio::awaitable<void> search_ble(std::shared_ptr<daemon::Daemon> hub, std::uint16_t ch,
                                 channel::Sender<SearchEnd> out) {
    auto seen = co_await bluetooth::find_pairing(std::move(hub), ch);
    (void)out.try_send(SearchEnd{false, std::nullopt, std::move(seen)});
}

bool final_over_ble(const ContactError& e) {
    using Kind = ContactError::Kind;
    return e.kind() == Kind::CodesDiffer || e.kind() == Kind::TooManyAttempts || e.kind() == Kind::NoIdentity ||
           e.kind() == Kind::BadProof;
}

// Both searches at once; pairs with whichever finds the shower first.
asio::awaitable<std::expected<Found, std::string>> find_and_pair(std::shared_ptr<daemon::Daemon> hub,
                                                                 const LocalDevice& local,
                                                                 const PairingCode& code) {
    const auto mdns = mdns_config(*hub);
    const bool running = bluetooth::is_running(*hub);
    auto [tx, rx] = channel::bounded<SearchEnd>(2);
    auto lan = hub->runtime.spawn(search_lan(hub->runtime, mdns, code.channel(), tx));
    auto ble = hub->runtime.spawn(search_ble(hub, code.channel(), tx));
    { auto drop = std::move(tx); }
    struct Stop {
        velkaron_platform::runtime::Task<void>& a;
        velkaron_platform::runtime::Task<void>& b;
        ~Stop() {
            a.abort();
            b.abort();
        }
    } stop{lan, ble};

    std::optional<std::string> ble_failure;
    for (int ended = 0; ended < 2; ++ended) {
        auto end = co_await rx.recv();
        if (!end) break;
        if (end->lan && end->at) {
            ble.abort();
            auto paired = co_await pair_on_lan(hub->runtime, *end->at, local, code);
            if (!paired) co_return std::unexpected(paired.error());
            co_return Found{std::move(*paired), end->at->address(), std::nullopt};
        }
        if (!end->lan && end->seen) {
            auto opened = co_await bluetooth::open_channel(*end->seen);
            if (opened) {
                auto wire = pairing::Wire::channel(*opened);
                auto typed = co_await pairing::typer(typer_limit, local, code, std::move(wire));
                if (typed) {
                    lan.abort();
                    if (!typed->channel) typed->channel = *opened;
                    co_return Found{std::move(*typed), std::nullopt, end->seen};
                }
                if (final_over_ble(typed.error())) co_return std::unexpected(pair_error(typed.error()));
                ble_failure = typed.error().message();
            } else {
                ble_failure = opened.error();
            }
            log().warn("pairing over Bluetooth failed: {}; trying the local network", *ble_failure);
        }
    }
    const std::string at_hint =
        "Are both on the same network? You can also give its address: `velkaron pair <code> --at <address "
        "shown on the new device>`";
    if (ble_failure) {
        co_return std::unexpected(*ble_failure + ": " +
                                  (mdns ? std::string("not found on the local network either")
                                        : std::string("this device does not look on the local network (give "
                                                      "the new device's address with `--at`)")));
    }
    if (mdns)
        co_return std::unexpected("could not find the device showing that code on the local network" +
                                  std::string(running ? " or over Bluetooth" : "") + ". " + at_hint);
    co_return std::unexpected(
        std::string(running ? "could not find the device showing that code over Bluetooth, and " : "") +
        "this device does not look for others on the local network. Give the new device's address: "
        "`velkaron pair <code> --at <address shown on the new device>`");
}

// With an address no search runs, and the pairing there is final.
asio::awaitable<std::expected<Found, std::string>> find_shower(std::shared_ptr<daemon::Daemon> hub,
                                                               std::optional<asio::ip::udp::endpoint> at,
                                                        const LocalDevice& local, const PairingCode& code) {
    if (!at) co_return co_await find_and_pair(std::move(hub), local, code);
    auto paired = co_await pair_on_lan(hub->runtime, *at, local, code);
    if (!paired) co_return std::unexpected(paired.error());
    co_return Found{std::move(*paired), at->address(), std::nullopt};
}

std::string in_quotes(std::string_view text) {
    std::string out;
    velkaron_encoding::text::write_quoted(out, text);
    return out;
}

}  // namespace

std::string pair_error(const ContactError& e) {
    using Kind = ContactError::Kind;
    switch (e.kind()) {
        case Kind::CodesDiffer: return "the code does not match the one shown; check it and try again";
        case Kind::TimedOut: return "the new device did not answer; is it still showing the code?";
        case Kind::BadProof:
            return "the new device did not agree to join at the power this device chose; is it running an "
                   "older version?";
        default: return "pairing failed: " + e.message();
    }
}

asio::awaitable<std::expected<Paired, std::string>> pair_on_lan(velkaron_platform::runtime::Handle rt,
                                                                asio::ip::udp::endpoint at,
                                                                LocalDevice local, PairingCode code) {
    if (!local.identity) co_return std::unexpected(pair_error(ContactError::no_identity()));
    const auto any = at.address().is_v6() ? asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)
                                          : asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
    auto socket = velkaron_platform::udp::Socket::bind(rt.executor(), any);
    if (!socket) co_return std::unexpected(pair_error(ContactError::io(socket.error())));
    auto wire = pairing::Wire::udp(*socket, at);
    auto typed = co_await pairing::typer(typer_limit, std::move(local), code, std::move(wire));
    if (!typed) co_return std::unexpected(pair_error(typed.error()));
    co_return std::move(*typed);
}

asio::awaitable<std::expected<std::string, Error>> type_code(std::shared_ptr<daemon::Daemon> hub,
                                                              TypeArgs args) {
    Key32 identity{};
    {
        auto c = hub->core();
        if (!c->identity)
            co_return Refused(Error(
                "this device does not belong to anyone yet. Run `velkaron init` here first, or run `velkaron "
                "pair` (without a code) to add this device to your others."));
        identity = c->identity->log.id();
    }
    std::optional<recovery::Signer> signer;
    {
        // The hub's core lock is held for the whole reading; the function's
        // own lock is then a plain one of its own.
        std::mutex own;
        auto c = hub->core();
        std::optional<std::string_view> words;
        if (args.words) words = args.words->view();
        auto found = recovery::signer(own, *c, words, recovery::Rule::adding_device());
        if (!found) co_return Refused(Error(recovery::message(found.error())));
        signer = std::move(*found);
    }
    auto code = PairingCode::parse(args.code);
    if (!code)
        co_return Refused(Error(in_quotes(args.code) + ": is not a pairing code; it looks like 7-bridge-canyon-kite"));
    const std::uint64_t power = args.admin ? pairing::power_admin : pairing::power_device;
    LocalDevice local = local_device(*hub, identity, power);

    auto found = co_await find_shower(hub, args.at, local, *code);
    if (!found) co_return Refused(Error(found.error()));
    if (!found->paired.new_device)
        co_return Refused(Error("that device already belongs to someone; it cannot be added"));
    const auto& added = *found->paired.new_device;
    const std::string given = args.device ? *args.device : added.name.value_or("a device");

    // The key, under one hold of the core lock.
    std::vector<std::uint8_t> entry_bytes;
    {
        auto c = hub->core();
        if (!c->identity || c->identity->key_pairs.empty())
            co_return Refused(Error("cannot open this identity's encryption key"));
        const velkaron_identity::log::KeyRequest request{
            added.device_key, static_cast<velkaron_identity::log::Power>(added.power), added.proof, added.link_key};
        const auto& author = std::holds_alternative<recovery::DeviceSigns>(*signer)
                                 ? hub->keys->device.signing
                                 : std::get<velkaron_crypto::sign::SigningKey>(*signer);
        auto entry = c->identity->log.add_key(author, request, &c->identity->key_pairs.front());
        if (!entry) co_return Refused(Error(entry.error().message()));
        if (auto recorded = c->identity->record_own(*entry); !recorded)
            co_return Refused(Error(recorded.error().message()));
        entry_bytes = entry->encode();
    }
    hub->identity_changed();
    hub->push_identity({std::move(entry_bytes)});

    std::string name = given;
    std::optional<Key32> account;
    std::vector<std::string> names;
    {
        auto c = hub->core();
        account = c->account_id();
        for (auto& [key, n] : c->device_names()) names.push_back(n);
    }
    if (account) {
        name = daemon::unique_name(given, names);
        auto written = hub->write_and_push(
            *account, {velkaron_space::account::create_device(added.device_key, name, false, false)});
        if (!written) co_return Refused(Error(written.error().message()));
    }

    if (auto reached = co_await reach(hub, *found, code->channel()); !reached)
        co_return Refused(Error(reached.error()));
    log().info("added {} as a {} device", name, added.power == pairing::power_admin ? "Admin" : "Device");
    co_return name;
}

}  // namespace velkarond::pair
