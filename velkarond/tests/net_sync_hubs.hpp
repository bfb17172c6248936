#pragma once
// Two in-process hubs on 127.0.0.1, each with a data directory of its own,
// made own devices of one identity: the identity log that both read lists
// both device keys. The first hub also holds one space of that identity.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "link/endpoint.hpp"
#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/net/serve_handlers.hpp"
#include "velkarond/net/sync_service.hpp"
#include "velkarond/net/sync_service_state.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"

namespace {

using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using Bytes = std::vector<std::uint8_t>;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;

inline velkarond::config::Config sync_config() { return loopback_config(); }

inline SpaceOp note_op(std::size_t n, std::uint8_t fill = 7) {
    return SpaceOp::create(NodeKind::uint(7), velkaron_space::state::ROOT, "n",
                           velkaron_encoding::value::Record().with(1, Bytes(n, fill)));
}

// A Core(1) stream of B goes to the test's script in place of the sync
// service; B's catch-ups still run.
using Script = std::function<asio::awaitable<void>(velkaron_link::session::Stream)>;

// A script's first message when it is a want; any other first message
// resets the stream with the code given, and the end of the stream gives none.
inline asio::awaitable<std::optional<velkarond::net::Message>> first_want(velkaron_link::session::Stream& s,
                                                                          std::uint64_t reset_code = 0) {
    auto first = co_await s.recv_message_max(1 << 20);
    if (!first || !*first) co_return std::nullopt;
    auto m = velkarond::net::from_value(**first);
    if (!m || !std::get_if<velkaron_sync::message::Want>(&m->body)) {
        s.reset(reset_code);
        co_return std::nullopt;
    }
    co_return std::move(*m);
}

class ScriptedSync final : public velkarond::net::SyncService {
  public:
    ScriptedSync(std::shared_ptr<velkarond::net::SyncService> real, Script script)
        : real_(std::move(real)), script_(std::move(script)) {}
    asio::awaitable<velkarond::net::Done> serve(velkarond::daemon::SessionRef, velkaron_link::session::Stream stream,
                                                velkarond::daemon::PeerKind, std::size_t) override {
        co_await script_(std::move(stream));
        co_return velkarond::net::Done{};
    }
    asio::awaitable<void> sync_all(velkarond::daemon::SessionRef session) override {
        co_await real_->sync_all(std::move(session));
    }

  private:
    std::shared_ptr<velkarond::net::SyncService> real_;
    Script script_;
};

class TwoHubs : public ::testing::Test {
  protected:
    // Tests shrink every wait of the sync services by this much.
    static constexpr std::uint32_t DIVIDE = 20;

    void SetUp() override {
        auto ka = velkarond::keys::Keys::load_or_create(pa.device_key());
        auto kb = velkarond::keys::Keys::load_or_create(pb.device_key());
        ASSERT_TRUE(ka && kb);
        ASSERT_TRUE(velkarond::format::write(pa.data_dir) && velkarond::format::write(pb.data_dir));
        auto created = velkaron_identity::log::IdentityLog::create(ka->device);
        ASSERT_TRUE(created);
        ASSERT_TRUE(created->log.add_key(ka->device.signing,
                                         kb->device.request(created->log.id(), velkaron_identity::log::Power::Device),
                                         &created->identity_key));
        std::optional<velkarond::keys::Keys> kc;
        if (third) {
            kc = velkarond::keys::Keys::load_or_create(pc.device_key()).value();
            ASSERT_TRUE(velkarond::format::write(pc.data_dir));
            ASSERT_TRUE(created->log.add_key(ka->device.signing,
                                             kc->device.request(created->log.id(), velkaron_identity::log::Power::Device),
                                             &created->identity_key));
        }
        identity = created->log.id();
        for (const auto* p : {&pa, &pb, &pc}) {
            if (p == &pc && !third) continue;
            auto log = velkarond::applog::AppendLog::open(p->identity_log());
            ASSERT_TRUE(log && log->log.append_many(velkarond::core::log_bytes(created->log)));
        }
        std::array recipients{created->identity_key.public_key()};
        auto made = velkaron_space::space::Space::create(NodeKind::uint(2), created->log, ka->device.signing,
                                                        recipients, 1);
        ASSERT_TRUE(made);
        space = made->space.id();
        for (const auto* p : {&pa, &pc}) {
            if (p == &pc && !third) continue;
            auto entries = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(*p, space) / "entries.log");
            ASSERT_TRUE(entries && entries->log.append_many(std::vector<Bytes>{made->genesis.encode()}));
        }
        made_identity = std::move(*created);
        a = start(pa);
        b = start(pb);
        ASSERT_TRUE(a && b);
        (void)runtime.handle().spawn(velkarond::daemon::accepted_sessions(b));
        if (third) {
            c = start(pc);
            ASSERT_TRUE(c);
            (void)runtime.handle().spawn(velkarond::daemon::accepted_sessions(a));
        }
    }
    void TearDown() override {
        for (auto* h : {&a, &b, &c}) {
            if (*h) (*h)->endpoint.close();
            h->reset();
        }
        runtime.shutdown(2000ms);
    }

    std::shared_ptr<Daemon> start(const velkarond::paths::Paths& paths) {
        auto started = start_hub(runtime, paths, sync_config());
        if (!started) return nullptr;
        (*started)->sync->timing.divide = DIVIDE;
        return *started;
    }

    // A dials B; the session is admitted on both sides, each serving its
    // streams and starting its catch-up.
    velkarond::daemon::SessionRef connect() {
        if (script) b->net->sync = std::make_shared<ScriptedSync>(b->net->sync, script);
        auto ref = dial(*a, *b);
        if (!ref) return nullptr;
        velkarond::daemon::SessionRef theirs;
        within(10s, [&] {
            auto open = b->sessions->open_sessions();
            if (!open.empty()) theirs = b->sessions->session(open.front().first);
            return theirs != nullptr;
        });
        b_session = theirs;
        return ref;
    }

    // `from` dials `to` and admits the session; `to` admits it once its
    // loop of accepted sessions runs.
    velkarond::daemon::SessionRef dial(Daemon& from, Daemon& to) { return dial_hub(runtime, from, to); }

    std::size_t size_of(Daemon& hub, const Key32& label) { return hub.core()->set(label).size(); }
    bool same_set(const Key32& label) {
        auto x = a->core()->set(label);
        auto y = b->core()->set(label);
        return x.size() == y.size() && x.ids(0, x.size()) == y.ids(0, y.size());
    }
    Key32 own_log() { return *a->core()->identity_label(); }

    // Set before SetUp for a third device of the identity, C, holding the
    // space's genesis; A's accepted sessions are then admitted too.
    bool third = false;
    TempDir da, db, dc;
    velkarond::paths::Paths pa = velkarond::paths::Paths::inside(da.path());
    velkarond::paths::Paths pc = velkarond::paths::Paths::inside(dc.path());
    velkarond::paths::Paths pb = velkarond::paths::Paths::inside(db.path());
    velkaron_platform::runtime::Runtime runtime{4, "sync-test"};
    std::shared_ptr<Daemon> a, b, c;
    // When set, B's Core(1) streams go to it in place of the sync service.
    Script script;
    // B's side of the session that connect made.
    velkarond::daemon::SessionRef b_session;
    Key32 identity{}, space{};
    // The identity both devices belong to, with its key, for tests that
    // write further entries.
    std::optional<velkaron_identity::log::Created> made_identity;
};

}  // namespace
