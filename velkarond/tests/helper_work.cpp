// Work run on an extra instance's hub: results and errors come back as they
// are, a halted instance says so, and the kinds of work built here (an
// append to the persona's own log, one operation, leaving every
// relationship, taking in given copies) do what they say on the instance.

#include <gtest/gtest.h>

#include <algorithm>

#include "velkarond/helper/work.hpp"
#include "space/account.hpp"
#include "space/state.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/tests/eventually.hpp"
#include "velkarond/tests/helper_fixture.hpp"

namespace {

namespace helper = velkarond::helper;
using velkarond::Error;
using Bytes = std::vector<std::uint8_t>;
// What work on an instance returns: its value, or the Error that on() carries back to the caller.
template <class T>
using Result = std::expected<T, Error>;

// Adds a running persona to the main hub, and on request a bare instance. Tests send work to
// either through on() and then read the instance's core directly to see what changed.
class InstanceWork : public MainHub {
  protected:
    void SetUp() override {
        MainHub::SetUp();
        // An ASSERT that fails in the base SetUp leaves only that function. Without this check the
        // lines below would go on and dereference a main hub that was not set.
        if (HasFatalFailure()) return;
        id = made_persona();
        auto started = on_main(helper::start_persona(hub, id));
        ASSERT_TRUE(started) << started.error().message();
        persona = *started;
        // The persona says once, soon after its start, whether it is always
        // on: waited for, so no test counts that write as its own.
        ASSERT_TRUE(eventually([&] {
            auto& h = *persona->hub;
            // The record counts as settled when this device's always_on equals what the sessions'
            // conditions say now. With no account yet the check gives false and is tried again.
            const bool helps = h.sessions && h.sessions->conditions.helps();
            auto core = h.core();
            const auto* holder = core->account();
            if (!holder || !holder->space) return false;
            const auto devices = velkaron_space::account::devices(holder->space->state());
            const auto me = std::ranges::find(devices, h.keys->signing->public_key(),
                                              &velkaron_space::account::DeviceRecord::key);
            return me != devices.end() && me->always_on == helps;
        }));
    }
    void TearDown() override {
        // The handles go before the base class stops everything. The main hub's record still holds
        // the persona, so stop_all can halt it; the bare instance is in no such record.
        persona.reset();
        bare.reset();
        MainHub::TearDown();
    }

    // An instance whose directory holds no identity.
    std::shared_ptr<Helper> start_bare() {
        auto config = helper::service_config(*hub, "Guardian");
        config.this_run.persona = true;
        auto started = on_main(helper::run_service(velkarond::paths::Paths::inside(dir / "bare"), config, "persona"));
        EXPECT_TRUE(started) << started.error().message();
        // A failed start gives null, which callers assert on. The handle is also kept in the
        // fixture, so a test that wants to drop the last one has to reset both.
        bare = started ? *started : nullptr;
        return bare;
    }

    HelperKey id{};
    std::shared_ptr<Helper> persona;
    std::shared_ptr<Helper> bare;
};

TEST_F(InstanceWork, ResultsAndErrorsComeBackUnchangedAndAHaltedInstanceSaysSo) {
    auto on_instance = on_main(persona->on([](std::shared_ptr<Daemon> h) -> asio::awaitable<Result<std::string>> {
        // The suffix appears only if a runtime is current where the lambda runs, so the expected
        // text shows both the right hub and the right kind of thread.
        co_return h->config()->name + (velkaron_platform::runtime::current() ? " on a runtime" : "");
    }));
    ASSERT_TRUE(on_instance);
    EXPECT_EQ(*on_instance, "Guardian on a runtime");
    auto refused = on_main(persona->on([](std::shared_ptr<Daemon>) -> asio::awaitable<Result<int>> {
        // The whole message is compared, so on() may not put words before or after an error that
        // the work itself returned.
        co_return Result<int>(std::unexpect, Error("as it was. Nothing was changed."));
    }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "as it was. Nothing was changed.");

    on_main(helper::halt(persona));
    // The Helper object is still there after the halt; only its thread is gone. The work must give
    // an error instead of waiting for a thread that will not answer, and a persona uses the same
    // "recovery helper" wording.
    auto late = on_main(persona->on([](std::shared_ptr<Daemon>) -> asio::awaitable<Result<int>> { co_return 1; }));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().message().starts_with("the recovery helper stopped: ")) << late.error().message();
}

// Work asked of an instance whose last handle the caller dropped before
// awaiting it still runs there: the work holds the handle until it ends.
TEST_F(InstanceWork, WorkAskedBeforeTheHandleIsDroppedStillRuns) {
    auto instance = start_bare();
    ASSERT_TRUE(instance);
    // One of two handles; the other is the local one. The work is only built by on() and does not
    // start until it is awaited, so by then nothing but the work itself keeps the instance.
    bare.reset();
    auto asked = instance->on([](std::shared_ptr<Daemon> h) -> asio::awaitable<Result<std::string>> {
        co_return h->config()->name;
    });
    instance.reset();
    auto done = on_main(std::move(asked));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, "Guardian");
}

TEST_F(InstanceWork, AnAppendExtendsThePersonasOwnLog) {
    std::vector<Bytes> before;
    {
        // The log is copied out as bytes, and the block lets go of the core before the append
        // changes it on the instance.
        auto core = persona->hub->core();
        before = velkarond::core::log_bytes(core->identity->log);
    }
    // Any id will do here: the entry only has to name one.
    velkaron_identity::entry::Id decision{};
    decision.fill(9);
    auto rests_on = on_main(persona->on([decision](std::shared_ptr<Daemon> h) {
        return helper::append_own(std::move(h), velkaron_identity::entry::IdentityOp::object(decision));
    }));
    ASSERT_TRUE(rests_on) << rests_on.error().message();
    EXPECT_EQ(*rests_on, before) << "the new entry rests on the whole log before it, in log order";
    {
        auto core = persona->hub->core();
        const auto after = velkarond::core::log_bytes(core->identity->log);
        // The log grows by exactly one entry, and the new one is last, which is why after.back()
        // is the entry to decode.
        ASSERT_EQ(after.size(), before.size() + 1);
        auto added = velkaron_identity::entry::IdentityEntry::decode(after.back());
        ASSERT_TRUE(added);
        EXPECT_TRUE(core->identity->ids.contains(added->id())) << "recorded as this device's own";
        EXPECT_TRUE(core->identity->get(added->id())) << "stored in identity.log";
    }

    auto none = start_bare();
    ASSERT_TRUE(none);
    auto refused = on_main(none->on([decision](std::shared_ptr<Daemon> h) {
        return helper::append_own(std::move(h), velkaron_identity::entry::IdentityOp::object(decision));
    }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the persona has no identity");
    // The refusal must not have made an identity along the way.
    EXPECT_FALSE(none->hub->core()->identity);
}

TEST_F(InstanceWork, LeavingWithoutRelationshipsOrIdentityWritesNothing) {
    // Two ways of having nothing to leave: a persona with an identity but no relationships, and an
    // instance without an identity. Both must succeed, not fail.
    for (const auto& instance : {persona, start_bare()}) {
        ASSERT_TRUE(instance);
        const auto spaces = instance->hub->core()->holders.size();
        auto left = on_main(instance->on([](std::shared_ptr<Daemon> h) { return helper::leave_all(std::move(h)); }));
        ASSERT_TRUE(left) << left.error().message();
        // The persona does hold its own account space. An unchanged count shows that leaving
        // everything spares it and adds no space either.
        EXPECT_EQ(instance->hub->core()->holders.size(), spaces);
    }
}

TEST_F(InstanceWork, OneOperationGoesThroughTheWritePath) {
    HelperKey unknown{};
    unknown.fill(0x5a);
    auto refused = on_main(persona->on([unknown](std::shared_ptr<Daemon> h) {
        return helper::write_one(std::move(h), unknown,
                                 velkaron_space::entry::SpaceOp::set(velkaron_space::state::ROOT, 1,
                                                                     velkaron_encoding::value::Value(std::uint64_t{1})));
    }));
    ASSERT_FALSE(refused);
    // The expected text comes from the write path itself, called directly with the same unknown
    // space. The empty list of operations makes no difference, as the space is refused either way.
    EXPECT_EQ(refused.error().message(), persona->hub->write_and_push(unknown, {}).error().message());
    EXPECT_FALSE(persona->hub->core()->holders.contains(unknown));
}

TEST_F(InstanceWork, GivenCopiesTakeInOnlyWhatTheInstanceLacks) {
    // The persona's own account space, handed to it again, and to a bare
    // instance that holds none of it.
    HelperKey account{};
    std::vector<Bytes> entries;
    {
        auto core = persona->hub->core();
        // The account is there to dereference because SetUp waited until the persona had one.
        account = *core->account_id();
        const auto& holder = core->holders.at(account);
        // The range from 0 to size covers every entry held. The bytes are copied, so they stay
        // usable after the block lets go of the core.
        for (const auto& sealed_id : holder.ids.ids(0, holder.ids.size())) entries.push_back(*core->get(account, sealed_id));
    }
    ASSERT_FALSE(entries.empty());
    const auto held = entries.size();
    std::vector<helper::GivenCopy> copies{{account, entries}};
    auto again = on_main(persona->on([copies](std::shared_ptr<Daemon> h) {
        return helper::take_copies(std::move(h), copies);
    }));
    ASSERT_TRUE(again) << again.error().message();
    // Every entry offered is already held, so the count must stay at its old value: with 5 held
    // and the same 5 given, it is still 5, not 10.
    EXPECT_EQ(persona->hub->core()->holders.at(account).ids.size(), held) << "nothing new taken in";

    // The ingest's own refusal comes back as it is.
    auto none = start_bare();
    ASSERT_TRUE(none);
    auto taken = on_main(none->on([copies](std::shared_ptr<Daemon> h) {
        return helper::take_copies(std::move(h), copies);
    }));
    ASSERT_FALSE(taken);
    // The same entries are given to ingest_space directly to get the text to compare with. This
    // works only if the first attempt left nothing behind, and the last check covers both
    // attempts.
    EXPECT_EQ(taken.error().message(), none->hub->core()->ingest_space(account, entries).error().message());
    EXPECT_FALSE(none->hub->core()->holders.contains(account));
}

}  // namespace
