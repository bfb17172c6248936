// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/speedtest_request.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "velkarond/control/devices.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/speedtest_run.hpp"

namespace velkarond::control {

namespace speedtest_request {

namespace table = velkaron_interface::table;
using Out = std::expected<table::SpeedtestReply, Failure>;

struct Candidate {
    Key32 key{};
    std::optional<Key32> link;
};

// Whether the reference names the device: by id, or by name or the start
// of its key's hex, ignoring case.
bool matches(const velkaron_interface::Ref& ref, const Candidate& device, const std::map<Key32, std::string>& names) {
    // A reference that is not a name is settled by is_id alone; only typed names go on to the
    // looser name and hex comparisons below.
    if (!std::holds_alternative<velkaron_interface::Ref::Name>(ref.form())) return ref.is_id(device.key);
    const std::string wanted = ascii_lower(std::get<velkaron_interface::Ref::Name>(ref.form()).text);
    if (auto named = names.find(device.key); named != names.end() && ascii_lower(named->second) == wanted) return true;
    // The typed text is already lower-cased, so "3FA" is tried as "3fa". An empty name is the
    // start of every key and therefore matches every device.
    return velkaron_encoding::text::hex(device.key).starts_with(wanted);
}

std::string debug_text(const std::string& text) {
    std::string out;
    velkaron_encoding::text::write_quoted(out, text);
    return out;
}

}  // namespace speedtest_request

// Works in three stages: pick exactly one device under the core lock, find an open session with
// it, then open a stream and await the test. Each refusal ends the coroutine early with the text
// for the user. The hub is taken by value, so the coroutine's frame keeps the daemon alive while
// it is suspended.
asio::awaitable<speedtest_request::Out> speedtest(std::shared_ptr<daemon::Daemon> hub,
                                                  std::optional<velkaron_interface::typed::Reference> device) {
    using speedtest_request::Out;
    if (!device) co_return Out(std::unexpect, Failure("missing argument device"));
    const auto ref = ref_of(*device);
    std::vector<speedtest_request::Candidate> found;
    std::string name;
    {
        // The core is held for this block only. What is needed later, found and name, is copied
        // out, so the hold is over before the coroutine suspends in speedtest::run.
        auto c = hub->core();
        if (!c->identity) co_return Out(std::unexpect, Failure("this device does not belong to anyone yet"));
        const auto names = c->device_names();
        for (const auto& [key, info] : c->identity->log.state()->keys) {
            speedtest_request::Candidate d{key, std::nullopt};
            // A device without a link key stays a candidate: it can still be named, but no session
            // can be matched to it, so it ends as offline.
            if (info.link) d.link = info.link->x25519();
            if (speedtest_request::matches(ref, d, names)) found.push_back(d);
        }
        const std::string shown = speedtest_request::debug_text(ref.text());
        if (found.empty()) co_return Out(std::unexpect, Failure("no device called " + shown + "; see `velkaron devices`"));
        // One reference can fit several devices, as when "a" is typed and two keys begin "a1" and
        // "a7". The user must then be more exact, since the test runs to one device.
        if (found.size() > 1)
            co_return Out(std::unexpect,
                          Failure("several devices match " + shown + "; use the key shown by `velkaron devices`"));
        auto named = names.find(found.front().key);
        name = named != names.end() ? named->second : velkaron_space::account::short_key(found.front().key);
    }
    const auto& chosen = found.front();
    // The identity's log can list this device's key too, so the choice may fall on the device
    // itself.
    if (chosen.key == hub->keys->device.signing.public_key())
        co_return Out(std::unexpect, Failure(name + " is this device; name one of your others"));
    const velkaron_link::session::Session* link = nullptr;
    // link is a bare pointer taken from the session, so the matching SessionRef is kept outside
    // the loop for as long as link is used.
    daemon::SessionRef session;
    if (chosen.link) {
        for (auto& s : hub->sessions->own_sessions()) {
            if (s->peer_key() == *chosen.link && s->link() && !s->is_closed()) {
                session = s;
                link = s->link();
                break;
            }
        }
    }
    // Reached with no link key, with no session to that peer, or when the sessions found have no
    // link or are closed.
    if (!link) co_return Out(std::unexpect, Failure(name + " is offline"));
    auto opened = link->open_stream(speedtest::service(), velkaron_link::frame::Priority::Interactive);
    if (!opened) co_return Out(std::unexpect, Failure(opened.error().display()));
    auto stream = std::move(*opened);
    auto ran = co_await speedtest::run(stream, name);
    if (!ran) co_return Out(std::unexpect, Failure::of(ran.error()));
    co_return Out(std::move(*ran));
}

}  // namespace velkarond::control

namespace velkarond::control::typed {

Answer Handler<velkaron_interface::table::SpeedtestArgs>::answer(velkaron_interface::table::SpeedtestArgs args,
                                                                const Hub& hub) {
    auto tested = co_await speedtest(hub, std::move(args.device));
    if (!tested) co_return std::unexpected(std::move(tested.error()));
    co_return velkaron_interface::typed::reply_body(velkaron_interface::table::SPEEDTEST.name, *tested);
}

}  // namespace velkarond::control::typed
