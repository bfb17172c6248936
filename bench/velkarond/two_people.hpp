#pragma once
// Two people, Ada and Bob, each on a hub of their own started in this
// process on 127.0.0.1, contacts of each other with one relationship space,
// their hubs in session. What a benchmark lays out in a data directory
// before its hub starts is done by the hook given, with the directory's
// paths and the relationship space's id.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench/velkarond/held_hub.hpp"
#include "identity/log.hpp"
#include "interface/reference.hpp"
#include "link/endpoint.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"

namespace bench_two_people {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using velkaron_identity::log::Created;
using Bytes = std::vector<std::uint8_t>;
using velkaron_space::space::SealedEntry;
// Lays out more in a data directory before its hub starts: its paths, the
// relationship space's id and the other person's identity id.
using BeforeStart =
    std::function<void(const velkarond::paths::Paths&, const Key32& relationship, const Key32& other)>;

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "two people: %s\n", what.c_str());
    std::exit(1);
}

// Two people, each on a hub of their own, contacts of each other with one
// relationship space, their hubs in session.
struct People {
    // In memory-backed storage (/dev/shm) when there is some, unless
    // `on_disk`; `before_a` lays out more for Ada's hub.
    explicit People(bool on_disk = false, BeforeStart before_a = {}) {
        std::string tmpl = fs::is_directory("/dev/shm") && !on_disk ? "/dev/shm/velkarond-say-XXXXXX"
                                                                    : "/tmp/velkarond-say-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) fail("no scratch directory");
        root = tmpl;
        pa = velkarond::paths::Paths::inside(fs::path(root) / "a");
        pb = velkarond::paths::Paths::inside(fs::path(root) / "b");
        auto ka = velkarond::keys::Keys::load_or_create(pa.device_key());
        auto kb = velkarond::keys::Keys::load_or_create(pb.device_key());
        if (!ka || !kb || !velkarond::format::write(pa.data_dir) || !velkarond::format::write(pb.data_dir)) fail("dirs");
        auto ada = velkaron_identity::log::IdentityLog::create(ka->device);
        auto bob = velkaron_identity::log::IdentityLog::create(kb->device);
        if (!ada || !bob) fail("identities");
        const std::array both{ada->identity_key.public_key(), bob->identity_key.public_key()};
        auto rel = velkaron_space::space::Space::create_with(
            velkaron_space::entry::NodeKind::uint(3), ada->log, ka->device.signing, both,
            velkaron_space::relationship::genesis_ops(ada->log.id(), bob->log.id()), 1);
        if (!rel) fail("relationship");
        lay_out(pa, *ada, ka->device, *bob, "Bob", rel->space.id(), rel->genesis);
        lay_out(pb, *bob, kb->device, *ada, "Ada", rel->space.id(), rel->genesis);
        if (before_a) before_a(pa, rel->space.id(), bob->log.id());
        a = start(pa);
        b = start(pb);
        (void)runtime.handle().spawn(velkarond::daemon::accepted_sessions(b));
        auto target = velkaron_link::endpoint::Target::make(*b->endpoint.udp_addr(),
                                                            velkaron_link::carrier::CarrierKind::Udp,
                                                            b->keys->link->public_key());
        auto s = runtime.handle().block_on(a->endpoint.connect(std::move(target)));
        if (!s) fail("dial");
        a->sessions->on_session(velkarond::daemon::link_session(std::move(*s)));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (a->sessions->connected_people().empty() || b->sessions->connected_people().empty()) {
            if (std::chrono::steady_clock::now() > deadline) fail("no session");
            std::this_thread::sleep_for(5ms);
        }
    }
    ~People() {
        for (auto* h : {&a, &b}) {
            if (*h) (*h)->endpoint.close();
            h->reset();
        }
        runtime.shutdown(2000ms);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    static void place(const velkarond::paths::Paths& p, const Key32& id, const std::vector<Bytes>& entries) {
        auto log = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(p, id) / "entries.log");
        if (!log || !log->log.append_many(entries)) fail("entries");
    }

    // The person's identity log, the other's, an account naming the other
    // as a trusted contact, and the relationship space.
    static void lay_out(const velkarond::paths::Paths& p, const Created& self,
                        const velkaron_identity::log::DeviceKeys& device, const Created& other, std::string_view called,
                        const Key32& rel, const SealedEntry& genesis) {
        auto own = velkarond::applog::AppendLog::open(p.identity_log());
        if (!own || !own->log.append_many(velkarond::core::log_bytes(self.log))) fail("own log");
        fs::create_directories(p.others());
        auto theirs = velkarond::applog::AppendLog::open(p.others() / velkaron_interface::hex(other.log.id()));
        if (!theirs || !theirs->log.append_many(velkarond::core::log_bytes(other.log))) fail("their log");
        const std::array keys{self.identity_key.public_key()};
        auto account = velkaron_space::space::Space::create(velkaron_space::entry::NodeKind::uint(1), self.log,
                                                           device.signing, keys, 1);
        if (!account) fail("account");
        auto contact = account->space.write(
            self.log, device.signing, {velkaron_space::account::create_contact(other.log.id(), called, rel, true, true)}, 2);
        if (!contact) fail("contact");
        place(p, account->space.id(), {account->genesis.encode(), contact->encode()});
        place(p, rel, {genesis.encode()});
    }

    std::shared_ptr<Daemon> start(const velkarond::paths::Paths& paths) { return held::start_hub(runtime, paths); }

    std::string root;
    velkarond::paths::Paths pa, pb;
    velkaron_platform::runtime::Runtime runtime{4, "bench-say"};
    std::shared_ptr<Daemon> a, b;
};

}  // namespace bench_two_people
