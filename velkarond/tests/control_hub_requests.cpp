// The hub, peer, conditions, mount and core setting requests over the
// control socket: one scratch hub without an identity, and one set up with
// its identity and first spaces.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "crypto/bip39.hpp"
#include "encoding/text.hpp"
#include "interface/typed/message.hpp"
#include "velkarond/hub/config.hpp"
#include "velkarond/peers/mount.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/control_hub.hpp"

namespace {

namespace hub_requests_test {

using Key32 = std::array<std::uint8_t, 32>;

// HOME unset for one scope, put back after.
class NoHome {
  public:
    NoHome() {
        // Copied before unsetenv, which may invalidate the pointer. If HOME was not set, saved_
        // stays empty and the destructor leaves it unset.
        if (const char* h = std::getenv("HOME")) saved_ = h;
        ::unsetenv("HOME");
    }
    ~NoHome() {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    }

  private:
    std::optional<std::string> saved_;
};

class HubRequests : public ControlHub {
  protected:
    // The reply of one request on a fresh connection, or its refusal.
    template <class R, class A>
    std::expected<R, Replied> call(const A& args) {
        // A connection of its own means the one message read below must belong to this request.
        auto c = client();
        send(c, request(args));
        const auto m = message(c);
        // The message is kept so it can be read twice: first as R, then, if that fails, as a
        // refusal. A success that does not fit R ends up as {0, ""} in the error, which tells it
        // apart from a real refusal.
        auto read = velkaron_interface::typed::read_reply_into<R>(table::Ask<A>::entry().name, m);
        if (read) return std::move(*read);
        return std::unexpected(replied(m));
    }
    // Also serves requests whose success carries nothing to check: those compare equal to
    // Replied{}.
    template <class A>
    Replied refusal(const A& args) {
        auto c = client();
        return ask(c, request(args));
    }
    // Reads the settings file afresh, not the hub's memory, so it shows what was saved. A file
    // that cannot be loaded becomes a single odd entry, which makes the comparison fail and prints
    // the cause.
    std::vector<std::string> saved_peers() {
        auto loaded = velkarond::config::Config::load(paths.config());
        if (!loaded) return {"unreadable: " + loaded.error().message()};
        return loaded->peers;
    }
};

// The mount facility refused for one scope, as where FUSE cannot be used.
class NoFacility {
  public:
    NoFacility() {
        // The hook is global to the process, and the destructor clears it rather than restoring an
        // earlier one, so two of these must not overlap.
        velkarond::daemon::facility_for_tests = []() -> std::expected<void, std::string> {
            return std::unexpected(std::string("this build cannot show your files as a folder"));
        };
    }
    ~NoFacility() { velkarond::daemon::facility_for_tests = nullptr; }
};

// A hub with an identity, its account and its files space, on a system
// where folders cannot be mounted.
class SetUpHubRequests : public HubRequests {
  protected:
    // As a member it is in place before SetUp starts the hub and stays until after TearDown has
    // stopped it.
    NoFacility no_facility;
    void SetUp() override {
        // The identity has to be installed before HubRequests::SetUp, which starts the hub on the
        // same paths.
        auto prepared = velkarond::setup::prepare(paths);
        ASSERT_TRUE(prepared) << prepared.error().message();
        // Copied out now, since prepared is moved into install below, and the view is valid only
        // until the end of this statement.
        words = std::string(prepared->created.phrase.to_words().view());
        auto config = loopback_config();
        // PeerListNamesTheDeviceTheBookKnows expects this name back.
        config.name = "Desk";
        ASSERT_TRUE(velkarond::setup::install(paths, std::move(*prepared), config, "Ada"));
        HubRequests::SetUp();
    }
    std::string words;
};

Replied failed(std::string text) { return {1, std::move(text)}; }

// Follows one list through adding, refusals, paging and removal. Each part relies on what the one
// before left, so their order matters.
TEST_F(HubRequests, PeerListChanges) {
    table::PeerAddArgs spaced;
    // Adding trims the spaces and the tab around the address. Sent twice, it succeeds twice but is
    // listed once, in memory and in the file.
    spaced.addr = "  10.1.2.3:7171 \t";
    auto added = call<table::PeerAddReply>(spaced);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->addr, "10.1.2.3:7171");
    added = call<table::PeerAddReply>(spaced);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->addr, "10.1.2.3:7171");
    EXPECT_EQ(hub->config()->peers, std::vector<std::string>{"10.1.2.3:7171"});
    EXPECT_EQ(saved_peers(), std::vector<std::string>{"10.1.2.3:7171"});

    table::PeerAddArgs second;
    second.addr = "laptop.local:7171";
    ASSERT_TRUE(call<table::PeerAddReply>(second));

    struct Case {
        const char* what;
        std::optional<std::string> add;
        std::optional<std::string> remove;
        Replied refused;
    } cases[] = {
        {"no colon", "laptop.local", std::nullopt,
         failed("give the address as host:port, e.g. laptop.local:7171")},
        {"add without addr", std::nullopt, std::nullopt, failed("missing argument addr")},
        {"remove with spaces", std::nullopt, " 10.1.2.3:7171",
         failed(" 10.1.2.3:7171 is not in the list; see `velkaron peer list`")},
        {"remove without addr", std::nullopt, std::string(), failed("missing argument addr")},
    };
    for (const auto& c : cases) {
        if (c.remove) {
            table::PeerRemoveArgs args;
            if (!c.remove->empty()) args.addr = *c.remove;
            EXPECT_EQ(refusal(args), c.refused) << c.what;
        } else {
            table::PeerAddArgs args;
            args.addr = c.add;
            EXPECT_EQ(refusal(args), c.refused) << c.what;
        }
        // Checked after each case, so a refusal that still changed the file is pinned to its own
        // case.
        EXPECT_EQ(saved_peers(), (std::vector<std::string>{"10.1.2.3:7171", "laptop.local:7171"})) << c.what;
    }

    table::PeerListArgs page;
    // One entry a page over two peers: the first page sets more and gives next, and passing next
    // as after yields the second peer with more false.
    page.limit = 1;
    auto listed = call<table::PeerListReply>(page);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->peers.size(), 1u);
    EXPECT_EQ(listed->peers[0].addr, "10.1.2.3:7171");
    EXPECT_FALSE(listed->peers[0].device);
    EXPECT_TRUE(listed->more);
    ASSERT_TRUE(listed->next);
    page.after = *listed->next;
    listed = call<table::PeerListReply>(page);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->peers.size(), 1u);
    EXPECT_EQ(listed->peers[0].addr, "laptop.local:7171");
    EXPECT_FALSE(listed->more);

    table::PeerRemoveArgs removing;
    removing.addr = "10.1.2.3:7171";
    // A device key noted for the address, as 64 hex digits. Removing the peer must drop this entry
    // from the book as well as the address from the settings.
    hub->book->lock()->manual["10.1.2.3:7171"] = std::string(64, 'a');
    EXPECT_EQ(refusal(removing), Replied{});
    EXPECT_FALSE(hub->book->lock()->manual.contains("10.1.2.3:7171"));
    EXPECT_EQ(saved_peers(), std::vector<std::string>{"laptop.local:7171"});
}

TEST_F(HubRequests, Conditions) {
    // The cases run in order on one hub and build on each other. The first leaves metered true;
    // the second sends metered false without plugged_in and is ignored, so it stays true; the
    // third sends plugged_in alone, which resets metered to false, and only then is helps true.
    struct Case {
        const char* what;
        std::optional<bool> plugged_in;
        std::optional<bool> metered;
        bool plugged_after;
        bool metered_after;
    } cases[] = {
        {"told on battery, metered", false, true, false, true},
        {"metered alone changes nothing", std::nullopt, false, false, true},
        {"plugged in alone is not metered", true, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        table::ConditionsArgs args;
        args.plugged_in = c.plugged_in;
        args.metered = c.metered;
        // Read before the request, so that being told plugged_in can be seen to raise it.
        const auto before = hub->changes.get();
        auto got = call<table::ConditionsReply>(args);
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_EQ(got->plugged_in, c.plugged_after) << c.what;
        EXPECT_EQ(got->metered, c.metered_after) << c.what;
        EXPECT_EQ(got->helps, c.plugged_after && !c.metered_after) << c.what;
        if (c.plugged_in) EXPECT_GT(hub->changes.get(), before) << c.what;
    }
}

// On this hub without an identity a mount request succeeds and answers with the path it settled
// on; SetUpHubRequests covers the refusals.
TEST_F(HubRequests, MountFlushAndTheThinRequests) {
    {
        // The hub runs in this process, so it sees HOME missing too and falls back to a folder at
        // the root. The scope ends before the later requests, which have HOME back.
        NoHome home;
        auto mounted = call<table::PathReply>(table::MountArgs{});
        ASSERT_TRUE(mounted) << mounted.error();
        EXPECT_EQ(mounted->path, "/Velkaron");
    }
    // The fallback path is kept as the setting, just as a given path would be.
    EXPECT_EQ(hub->config()->mount, std::filesystem::path("/Velkaron"));
    table::MountArgs given;
    given.path = "/tmp/elsewhere";
    auto mounted = call<table::PathReply>(given);
    ASSERT_TRUE(mounted) << mounted.error();
    EXPECT_EQ(mounted->path, "/tmp/elsewhere");
    // With no path the order is the setting first, then the default: HOME is back by now, yet the
    // answer is still /tmp/elsewhere.
    mounted = call<table::PathReply>(table::MountArgs{});
    ASSERT_TRUE(mounted) << mounted.error();
    EXPECT_EQ(mounted->path, "/tmp/elsewhere") << "the setting is used when no path is given";
    EXPECT_EQ(refusal(table::UnmountArgs{}), Replied{});
    // Unmounting forgets the path in memory and, as the reload below shows, in the file.
    EXPECT_FALSE(hub->config()->mount);
    auto loaded = velkarond::config::Config::load(paths.config());
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->mount);

    auto flushed = call<table::FlushReply>(table::FlushArgs{});
    ASSERT_TRUE(flushed) << flushed.error();
    EXPECT_EQ(flushed->entries, 0u);

    table::NetworkChangedArgs changed;
    changed.why = "tested";
    auto checking = call<table::Checking>(changed);
    ASSERT_TRUE(checking) << checking.error();
    EXPECT_EQ(checking->checking, 0u);
    checking = call<table::Checking>(table::WakeArgs{});
    ASSERT_TRUE(checking) << checking.error();
    EXPECT_EQ(checking->checking, 0u);

    // Both are refused for the argument left out, not for the identity this hub lacks.
    EXPECT_EQ(refusal(table::LightArgs{}), failed("name a space"));
    EXPECT_EQ(refusal(table::RecoveryCheckArgs{}), failed("missing argument words"));
}

TEST_F(HubRequests, StopAnswersThenTheRunEnds) {
    // The fixture starts the hub without calling run(), so the test spawns it to have something
    // for stop to end.
    auto running = runtime.handle().spawn(hub->run());
    EXPECT_EQ(refusal(table::StopArgs{}), Replied{});
    // Already set when the reply arrives: the client gets its answer and the run ends afterwards.
    EXPECT_TRUE(hub->stopping.get());
    auto ended = runtime.handle().block_on(velkaron_platform::timer::timeout(DEADLINE, running.join()));
    EXPECT_TRUE(ended) << "the run did not end after stop";
}

// The refusal comes from the mounting step, after the path was written, so the file holds
// /tmp/view although the request failed. The text in brackets is the one NoFacility supplies.
TEST_F(SetUpHubRequests, MountIsRefusedAfterTheSettingIsSaved) {
    table::MountArgs given;
    given.path = "/tmp/view";
    EXPECT_EQ(refusal(given),
              failed("cannot mount: FUSE is not available here (this build cannot show your files as a folder)"));
    auto loaded = velkarond::config::Config::load(paths.config());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->mount, std::filesystem::path("/tmp/view"));
}

// A refused mount leaves the settings in memory as in the file: a path
// that is a file, or under one, before anything is saved; an empty path
// saved as none, then refused.
TEST_F(SetUpHubRequests, MountRefusalsLeaveMemoryAndFileAlike) {
    const fs::path file = paths.data_dir / "a-file";
    std::ofstream(file) << "kept";
    // This request is refused as well, but it leaves /tmp/view as the setting, the value the cases
    // below must not disturb.
    table::MountArgs first;
    first.path = "/tmp/view";
    (void)refusal(first);
    struct Case {
        const char* what;
        std::string path;
        std::string text;
    } cases[] = {
        {"a regular file", file.string(),
         "cannot mount at " + file.string() + ": that is a file, not a folder. Nothing was changed."},
        {"a folder under a file", (file / "sub").string(),
         "cannot mount at " + (file / "sub").string() + ": Not a directory. Nothing was changed."},
    };
    // These paths are turned down before saving, unlike /tmp/view, so memory and file keep the old
    // setting. The file's content is read back to show that the attempt did not overwrite it.
    for (const auto& c : cases) {
        table::MountArgs given;
        given.path = c.path;
        EXPECT_EQ(refusal(given), failed(c.text)) << c.what;
        EXPECT_EQ(hub->config()->mount, fs::path("/tmp/view")) << c.what;
        EXPECT_EQ(velkarond::config::Config::load(paths.config())->mount, fs::path("/tmp/view")) << c.what;
        std::string kept;
        std::ifstream(file) >> kept;
        EXPECT_EQ(kept, "kept") << c.what;
    }
    table::MountArgs empty;
    // An empty path is not the same as none: leaving it out would use the saved setting, while
    // this clears the setting and then has nothing to mount.
    empty.path = "";
    EXPECT_EQ(refusal(empty), failed("cannot mount: no folder was given, so your files are not shown as one"));
    EXPECT_FALSE(hub->config()->mount);
    auto loaded = velkarond::config::Config::load(paths.config());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_FALSE(loaded->mount);
}

TEST_F(SetUpHubRequests, PeerListNamesTheDeviceTheBookKnows) {
    // The hub's own key serves as the known device because SetUp fixed its name.
    const Key32 me = hub->keys->device.signing.public_key();
    // Set in memory only, which is enough because the listing is answered from there. Just the
    // first address gets a key in the book, so the second is listed without a device.
    hub->config()->peers = {"10.0.0.9:7171", "10.0.0.8:7171"};
    hub->book->lock()->manual["10.0.0.9:7171"] = velkaron_encoding::text::hex(me);
    auto listed = call<table::PeerListReply>(table::PeerListArgs{});
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->peers.size(), 2u);
    EXPECT_EQ(listed->peers[0].device, std::optional<std::string>("Desk"));
    EXPECT_FALSE(listed->peers[1].device);
}

TEST_F(SetUpHubRequests, RecoveryCheckLightAndReadMarkers) {
    // A freshly generated phrase is well formed, so the refusal can say the words are real but
    // belong to another identity. Mistyped words would not test that.
    const auto other = velkaron_crypto::bip39::RecoveryPhrase::generate();
    table::RecoveryCheckArgs check;
    check.words = other.to_words();
    EXPECT_EQ(refusal(check), failed("these are not your recovery words: they are real recovery words, but not "
                                     "the ones for your identity"));
    // Built from a copy of the words SetUp kept, the only ones this identity accepts.
    check.words = velkaron_crypto::bip39::SecretText(std::string(words));
    EXPECT_EQ(refusal(check), Replied{});

    // With on left out the request only reports the setting. The test flips whatever it finds and
    // then puts it back, so it does not depend on the default.
    table::ReadMarkersArgs markers;
    auto on = call<table::ReadMarkersReply>(markers);
    ASSERT_TRUE(on) << on.error();
    const bool was = on->on;
    markers.on = !was;
    on = call<table::ReadMarkersReply>(markers);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(on->on, !was);
    markers.on = was;
    on = call<table::ReadMarkersReply>(markers);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(on->on, was);

    const Key32 files = *hub->core()->files_id();
    table::LightArgs light;
    // The first 12 of the id's 64 hex digits are enough to name the space; the reply carries the
    // full id, which shows the right one was found.
    light.space = velkaron_interface::typed::Reference::text(velkaron_encoding::text::hex(files).substr(0, 12));
    light.on = true;
    auto report = call<table::LightReply>(light);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->space, files);
    EXPECT_TRUE(report->light);
    light.on = false;
    report = call<table::LightReply>(light);
    ASSERT_TRUE(report) << report.error();
    EXPECT_FALSE(report->light);
    // "zz" is not hex, so it cannot be the start of an id. Only the status is checked, leaving the
    // wording free.
    light.space = velkaron_interface::typed::Reference::text("zz");
    light.on.reset();
    EXPECT_EQ(refusal(light).status, 1u);
}

}  // namespace hub_requests_test

}  // namespace
