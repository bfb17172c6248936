// One message of a program through the application connection's step, on
// a hub with an identity and one application space approved for the
// program: hello's documents, every request's arguments, a write's ops
// through the conversion and the document check, the listings' selections
// and pages. Every message gets exactly one canonical reply of at most
// 262,144 bytes with a status from 0 to 6. The first byte says whether the
// connection said hello with the space's document first; requests that
// wait for the user or touch the file system are left out.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "space/account.hpp"
#include "velkarond/apps/apps.hpp"
#include "velkarond/fuzz/shut_down_at_exit.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"

namespace apps_step {

namespace apps = velkarond::apps;
using apps::Record;
using apps::Value;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "apps step: %s\n", what);
    std::abort();
}

constexpr const char* PROGRAM = "/opt/fuzzed/program";

Record document() {
    const auto field = [](std::uint64_t key, std::uint64_t type, bool list) {
        return Value(Record().with(1, key).with(2, "f").with(3, type).with(4, std::uint64_t{list ? 1u : 0u}));
    };
    return Record()
        .with(0, std::uint64_t{14})
        .with(1, "Notes")
        .with(2, "Takes notes.")
        .with(4, Record().with(1, std::uint64_t{1}).with(2, std::uint64_t{1}))
        .with(5, Value::list({Value(Record()
                                        .with(1, std::uint64_t{1})
                                        .with(2, "note")
                                        .with(3, Value::list({Value(std::uint64_t{0}), Value(std::uint64_t{1})}))
                                        .with(5, Value::list({field(1, 1, false), field(2, 7, false), field(3, 8, false),
                                                              field(4, 7, true), field(5, 8, true)})))}))
        .with(6, "Notes for you.\n");
}

struct World {
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "apps-fuzz"};
    std::shared_ptr<velkarond::daemon::Daemon> hub;
    velkaron_space::application::Family family;
    apps::Handle handle{};

    World() {
        fuzz_exit::shut_down_at_exit(runtime);
        auto prepared = velkarond::setup::prepare(paths);
        if (!prepared) fail("cannot prepare");
        if (!velkarond::setup::install(paths, std::move(*prepared), loopback_config(), "Ada")) fail("cannot install");
        auto started = start_hub(runtime, paths);
        if (!started) fail("cannot start a hub");
        hub = *started;
        auto doc = velkaron_space::application::Document::parse(document().encode());
        if (!doc) fail("the document does not parse");
        family = velkaron_space::application::Family({*doc});
        std::vector<velkarond::core::SpaceOp> ops{
            velkarond::core::SpaceOp::from_record(velkaron_space::application::document_node(*doc))};
        std::expected<apps::Id, velkarond::Error> made = std::unexpected(velkarond::Error(""));
        {
            auto core = hub->core();
            made = core->create_app_space(doc->id, std::move(ops));
        }
        if (!made) fail("cannot make a space");
        const auto account = *hub->core()->account_id();
        if (!hub->write_and_push(account, {velkaron_space::account::create_space(*made, "Trip")})) fail("no record");
        if (!apps::record_approval(*hub, PROGRAM, "Fuzz", *made, true)) fail("no approval");
        handle = apps::space_handle(*hub, PROGRAM, *made);
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

}  // namespace apps_step

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace apps_step;
    if (size < 1 || size > apps::MESSAGE + 1) return 0;
    World& w = world();
    apps::Bytes message(data + 1, data + size);
    if (auto r = Record::decode(message)) {
        const auto n = r->uint(0);
        if (n && (*n == 3 || *n == 4 || *n == 9 || *n == 10 || *n == 11)) return 0;
        // Sixteen zero bytes at key 1 stand for the space's handle, which
        // no input could guess.
        const Value* key1 = r->get(1);
        if (key1 && key1->as_bytes() && *key1->as_bytes() == apps::Bytes(16, 0)) {
            r->insert(1, apps::Bytes(w.handle.begin(), w.handle.end()));
            message = r->encode();
        }
    }
    apps::Conn conn;
    conn.program = PROGRAM;
    conn.number = 1;
    if (data[0] & 1) conn.family = w.family;
    auto reply = w.runtime.handle().block_on(apps::step(w.hub, conn, std::move(message)));
    if (reply.size() > apps::MESSAGE) fail("a reply over one message");
    auto decoded = Record::decode(reply);
    if (!decoded) fail("a reply that is no record");
    const auto status = decoded->uint(0);
    if (!status || *status > 6) fail("a status outside 0 to 6");
    {
        auto files = apps::lock(w.hub->apps->files_mutex);
        w.hub->apps->files.gone(1);
    }
    return 0;
}
