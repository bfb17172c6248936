// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/hub_requests.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <asio/post.hpp>

#include "encoding/unhex.hpp"
#include "space/account.hpp"
#include "velkarond/control/devices.hpp"
#include "velkarond/control/paged.hpp"
#include "velkarond/control/storage.hpp"
#include "velkarond/files/blocking.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/peers/mount.hpp"
#include "velkarond/store/light.hpp"
#include "velkarond/store/recovery_words.hpp"
#include "velkarond/store/settings.hpp"

namespace velkarond::control {

namespace hub_requests {

namespace table = velkaron_interface::table;

// Takes the bare field name: missing("addr") reads "missing argument addr", the wording the other
// handlers write out.
Failure missing(std::string_view field) { return Failure("missing argument " + std::string(field)); }

// Takes the whole table row and picks its name, so a handler names its row once and cannot mistype
// the reply's name.
template <class R>
Bytes body(const velkaron_interface::typed::Request& entry, const R& reply) {
    return velkaron_interface::typed::reply_body(entry.name, reply);
}

// Runs `f`, which gives an expected with an Error, on the blocking pool.
template <class F>
asio::awaitable<std::expected<typename std::invoke_result_t<F>::value_type, Failure>> on_pool(daemon::Daemon& hub,
                                                                                               F f) {
    // `f` is moved to the pool, so it must own what it uses. The callers' lambdas capture the
    // shared hub by value, which keeps the daemon alive while the work runs.
    auto done = co_await onefolder::blocking(hub, std::move(f));
    if (!done) co_return std::unexpected(Failure::of(done.error()));
    // An expected<void> has no value to move out, so the other branch would not compile for it;
    // unmount needs this one.
    if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>) {
        co_return std::expected<void, Failure>{};
    } else {
        co_return std::move(*done);
    }
}

// Gives a view into `text`, so the caller must copy it before the text goes. For " a:1\n" first is
// 1 and the last kept position 3, so 3 - 1 + 1 = 3 characters, "a:1", remain. Empty or blank text
// gives an empty view.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The profile folder's "Velkaron": HOME here, the root folder without one.
std::filesystem::path default_mount() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as none; joined as it is, it would give the relative path "Velkaron".
    return std::filesystem::path(home && *home ? home : "/") / "Velkaron";
}

}  // namespace hub_requests

asio::awaitable<std::expected<std::uint64_t, Failure>> flush(std::shared_ptr<daemon::Daemon> hub) {
    // The view's own flush: unsaved files made durable and noted, and what
    // is pending committed now. Without a view, only a wait for mounting or
    // unmounting under way.
    auto work = [hub]() -> std::expected<std::uint64_t, Error> {
        std::shared_ptr<daemon::MountedView> view;
        {
            // The lock is held only to copy the shared pointer. The copy keeps the view alive
            // through flush(), which then runs without blocking others on mounted_mutex.
            auto g = daemon::lock(hub->mounted_mutex);
            if (hub->mounted) view = hub->mounted->view;
        }
        if (!view || !view->alive()) return std::uint64_t{0};
        return view->flush();
    };
    co_return co_await hub_requests::on_pool(*hub, std::move(work));
}

asio::awaitable<std::expected<std::string, Failure>> mount_at(std::shared_ptr<daemon::Daemon> hub,
                                                              std::optional<std::string> path) {
    std::filesystem::path folder;
    // A given path wins over the configured one, and that over the default. The setting is copied
    // out, so nothing of the config is held during the mount below.
    if (path) {
        folder = *path;
    } else if (auto set = hub->config()->mount) {
        folder = *set;
    } else {
        folder = hub_requests::default_mount();
    }
    // The folder is captured by copy because the reply still needs it after the work is done.
    auto work = [hub, folder] { return daemon::mount_folder(*hub, folder); };
    auto mounted = co_await hub_requests::on_pool(*hub, std::move(work));
    if (!mounted) co_return std::unexpected(std::move(mounted.error()));
    co_return folder.string();
}

asio::awaitable<std::expected<void, Failure>> unmount(std::shared_ptr<daemon::Daemon> hub) {
    auto work = [hub] { return daemon::forget_mount(*hub); };
    co_return co_await hub_requests::on_pool(*hub, std::move(work));
}

}  // namespace velkarond::control

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;
namespace hr = velkarond::control::hub_requests;

Answer Handler<table::StopArgs>::answer(table::StopArgs, const Hub& hub) {
    // The stop is asked for before the reply is encoded, so Done says only that stop() returned,
    // not that the daemon has ended.
    hub->stop();
    co_return hr::body(table::STOP, table::Done{});
}

Answer Handler<table::FlushArgs>::answer(table::FlushArgs, const Hub& hub) {
    auto flushed = co_await flush(hub);
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    table::FlushReply reply;
    reply.entries = *flushed;
    co_return hr::body(table::FLUSH, reply);
}

Answer Handler<table::PeerAddArgs>::answer(table::PeerAddArgs args, const Hub& hub) {
    if (!args.addr) co_return std::unexpected(hr::missing("addr"));
    // Copied into a string of its own because trimmed() gives only a view into the argument. The
    // test below looks just for a colon: "laptop.local" is refused, "laptop.local:7171" passes.
    const std::string addr(hr::trimmed(*args.addr));
    if (addr.find(':') == std::string::npos)
        co_return std::unexpected(Failure("give the address as host:port, e.g. laptop.local:7171"));
    {
        auto config = hub->config();
        // An address already listed is not added twice, yet the request goes on to save, try to
        // connect and succeed, so repeating it does no harm. The config accessor ends with this
        // block, before save_config runs.
        if (std::ranges::find(config->peers, addr) == config->peers.end()) config->peers.push_back(addr);
    }
    if (auto saved = hub->save_config(); !saved) co_return std::unexpected(Failure::of(saved.error()));
    // The new peer is tried at once; the reply does not wait for it.
    asio::post(hub->runtime.executor(), [weak = std::weak_ptr<daemon::Daemon>(hub)] {
        if (auto h = weak.lock()) h->sessions->connect_to(false);
    });
    table::PeerAddReply reply;
    reply.addr = addr;
    co_return hr::body(table::PEER_ADD, reply);
}

Answer Handler<table::PeerRemoveArgs>::answer(table::PeerRemoveArgs args, const Hub& hub) {
    if (!args.addr) co_return std::unexpected(hr::missing("addr"));
    const std::string& addr = *args.addr;
    std::size_t removed = 0;
    {
        auto config = hub->config();
        // std::erase gives the number removed. Zero means the address was not listed, and the
        // request fails before anything is saved.
        removed = std::erase(config->peers, addr);
    }
    if (removed == 0) co_return std::unexpected(Failure(addr + " is not in the list; see `velkaron peer list`"));
    // The key noted for this address goes with it, so no entry is left for a peer no longer
    // listed. The hub may have no book.
    if (hub->book) hub->book->lock()->manual.erase(addr);
    if (auto saved = hub->save_config(); !saved) co_return std::unexpected(Failure::of(saved.error()));
    co_return hr::body(table::PEER_REMOVE, table::Done{});
}

Answer Handler<table::PeerListArgs>::answer(table::PeerListArgs args, const Hub& hub) {
    // Peers, noted keys and device names are copied one after the other, each accessor released
    // before the next is taken. The rows are then built from the copies alone.
    const std::vector<std::string> peers = hub->config()->peers;
    std::map<std::string, std::string> manual;
    if (hub->book) manual = hub->book->lock()->manual;
    std::map<Key32, std::string> names;
    {
        auto c = hub->core();
        names = c->device_names();
    }
    table::PeerListReply reply;
    for (const auto& addr : peers) {
        table::Peer row;
        row.addr = addr;
        if (auto at = manual.find(addr); at != manual.end()) {
            // The address leads to a key in hex, and the key to a device name. A key without a
            // name is shown in its short form; with no key noted, or text that is not 32 bytes of
            // hex, the device stays unset.
            if (auto key = velkaron_encoding::text::unhex<32>(at->second)) {
                auto named = names.find(*key);
                row.device = named != names.end() ? named->second : velkaron_space::account::short_key(*key);
            }
        }
        reply.peers.push_back(std::move(row));
    }
    // The whole list is built first; paged::one_list gets the member to page and the client's
    // after and limit as they came.
    co_return paged::one_list(table::PEER_LIST, std::move(reply), &table::PeerListReply::peers, "peers", args.after,
                              args.limit);
}

Answer Handler<table::ConditionsArgs>::answer(table::ConditionsArgs args, const Hub& hub) {
    auto& conditions = hub->sessions->conditions;
    // Tests whether plugged_in was given, not whether it is true, so false is told as well.
    // Without it the request only reads, and a metered sent alone is ignored.
    if (args.plugged_in) {
        conditions.tell(*args.plugged_in, args.metered.value_or(false));
        hub->bump();
    }
    const auto [plugged_in, metered] = conditions.now();
    table::ConditionsReply reply;
    reply.plugged_in = plugged_in;
    reply.metered = metered;
    // Both conditions must hold: plugged in but metered gives false, plugged in and unmetered
    // gives true.
    reply.helps = plugged_in && !metered;
    co_return hr::body(table::CONDITIONS_NOW, reply);
}

Answer Handler<table::NetworkChangedArgs>::answer(table::NetworkChangedArgs args, const Hub& hub) {
    table::Checking reply;
    reply.checking = hub->sessions->network_changed(args.why.value_or("told"));
    co_return hr::body(table::NETWORK_CHANGED, reply);
}

Answer Handler<table::WakeArgs>::answer(table::WakeArgs, const Hub& hub) {
    table::Checking reply;
    // Waking is handled as a network change with its own reason, "woke"; a network-changed request
    // without a reason gives "told".
    reply.checking = hub->sessions->network_changed("woke");
    co_return hr::body(table::WAKE, reply);
}

Answer Handler<table::MountArgs>::answer(table::MountArgs args, const Hub& hub) {
    auto mounted = co_await mount_at(hub, std::move(args.path));
    if (!mounted) co_return std::unexpected(std::move(mounted.error()));
    table::PathReply reply;
    reply.path = std::move(*mounted);
    co_return hr::body(table::MOUNT, reply);
}

Answer Handler<table::UnmountArgs>::answer(table::UnmountArgs, const Hub& hub) {
    auto done = co_await unmount(hub);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return hr::body(table::UNMOUNT, table::Done{});
}

Answer Handler<table::ReadMarkersArgs>::answer(table::ReadMarkersArgs args, const Hub& hub) {
    auto on = settings::read_markers(*hub, args.on);
    if (!on) co_return std::unexpected(Failure::of(on.error()));
    table::ReadMarkersReply reply;
    // Reports the value read_markers gave back, not the one asked for, so the reply is also right
    // when `on` was absent.
    reply.on = *on;
    co_return hr::body(table::READ_MARKERS, reply);
}

Answer Handler<table::LightArgs>::answer(table::LightArgs args, const Hub& hub) {
    std::optional<Key32> space;
    if (args.space) {
        // The reference is resolved before any work goes to the pool, so an unknown space fails
        // early. Without one, `space` stays empty and light::answer gets no space.
        auto held = space_held_ref(*hub, ref_of(*args.space));
        if (!held) co_return std::unexpected(std::move(held.error()));
        space = *held;
    }
    auto work = [hub, space, on = args.on] { return light::answer(hub, space, on); };
    auto report = co_await hr::on_pool(*hub, std::move(work));
    if (!report) co_return std::unexpected(std::move(report.error()));
    co_return hr::body(table::LIGHT, *report);
}

Answer Handler<table::RecoveryCheckArgs>::answer(table::RecoveryCheckArgs args, const Hub& hub) {
    if (!args.words) co_return std::unexpected(hr::missing("words"));
    // Starts as success and is declared outside the block, so only the outcome leaves it; the core
    // accessor and the key end with the block.
    std::expected<void, Error> checked;
    {
        auto c = hub->core();
        std::mutex plain;
        // The key it gives is wiped as it goes out of scope here.
        auto root = recovery::root_from_words(plain, *c, args.words->view());
        if (!root) checked = std::unexpected(root.error());
    }
    // The words are dropped before the outcome is looked at, so they are gone on the failure path
    // as well as on success.
    args.words.reset();
    if (!checked) co_return std::unexpected(Failure::of(checked.error()));
    co_return hr::body(table::RECOVERY_CHECK, table::Done{});
}

}  // namespace velkarond::control::typed
