// contact-status on a running hub for a trusted contact whose identity log
// lists 20 devices, none of them running: the answer's time, and the
// devices it lists.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/velkarond/loopback_hub.hpp"
#include "encoding/text.hpp"
#include "identity/log.hpp"
#include "interface/typed/message.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "velkarond/control/contact_status.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/other_log.hpp"

namespace bench_velkarond_contact_status {
namespace {

namespace fs = std::filesystem;
namespace table = velkaron_interface::table;
using bench_loopback::LoopbackHub;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;

// This hub's person with bob, of `devices` devices, as a trusted contact:
// bob's log, the relationship space and the account naming him.
bench_loopback::Prepare with_contact(std::size_t devices) {
    // The device count is captured by value because the returned function outlives this call. It
    // gives false at the first step that fails.
    return [devices](const velkarond::paths::Paths& paths, const velkarond::config::Config&) {
        if (!velkarond::format::write(paths.data_dir)) return false;
        // The person's log is created from this same device key, and both spaces are signed with
        // it, so the key has to exist before any of them.
        auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
        if (!keys) return false;
        auto me = velkaron_identity::log::IdentityLog::create(keys->device);
        const auto first = velkaron_identity::log::DeviceKeys::generate();
        auto bob = velkaron_identity::log::IdentityLog::create(first);
        if (!me || !bob) return false;
        // Counting starts at 1 because bob's log was already created with his first device: for 20
        // devices the loop adds 19. Each new device makes its own request for bob's log id, and
        // the first device's signing key is used to add it.
        for (std::size_t i = 1; i < devices; ++i) {
            const auto more = velkaron_identity::log::DeviceKeys::generate();
            if (!bob->log.add_key(first.signing, more.request(bob->log.id(), velkaron_identity::log::Power::Device),
                                  &bob->identity_key)) {
                return false;
            }
        }
        // The relationship space is created with both identity keys, the account below with this
        // person's alone.
        const std::vector both{me->identity_key.public_key(), bob->identity_key.public_key()};
        auto rel = Space::create_with(NodeKind::uint(3), me->log, keys->device.signing, both,
                                      velkaron_space::relationship::genesis_ops(me->log.id(), bob->log.id()), 1);
        const std::vector mine{me->identity_key.public_key()};
        auto acc = Space::create(NodeKind::uint(1), me->log, keys->device.signing, mine, 1);
        if (!rel || !acc) return false;
        // The contact entry carries the relationship space's id, so that space must be created
        // first. The name "Bob" is the one the benchmark asks for.
        auto named = acc->space.write(
            me->log, keys->device.signing,
            {velkaron_space::account::create_contact(bob->log.id(), "Bob", rel->space.id(), true, true)}, 2);
        if (!named) return false;
        // The parent directories are created before the log is opened, and all records go in with
        // one call.
        const auto append = [](const fs::path& file, const std::vector<std::vector<std::uint8_t>>& records) {
            fs::create_directories(file.parent_path());
            auto log = velkarond::applog::AppendLog::open(file);
            return log && log->log.append_many(records);
        };
        // The writes run in this order and stop at the first failure. In the account's log the
        // genesis comes before the entry that was written on top of it.
        return append(paths.identity_log(), velkarond::core::log_bytes(me->log)) &&
               append(paths.others() / velkaron_encoding::text::hex(bob->log.id()),
                      velkarond::core::log_bytes(bob->log)) &&
               append(velkarond::core::Holder::dir(paths, rel->space.id()) / "entries.log",
                      {rel->genesis.encode()}) &&
               append(velkarond::core::Holder::dir(paths, acc->space.id()) / "entries.log",
                      {acc->genesis.encode(), named->encode()});
    };
}

void BM_ContactStatus20Devices(benchmark::State& state) {
    const std::size_t devices = 20;
    // The process id in the name keeps two runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("velkaron-bench-status-" + std::to_string(::getpid()));
    {
        // The hub lives in this inner block so that it is destroyed before its directory is
        // removed below. Preparing it is outside the timed loop.
        LoopbackHub a(dir, bench_loopback::loopback("Desk"), with_contact(devices), "status-bench");
        std::size_t listed = 0;
        for (auto _ : state) {
            // Built anew in each iteration because the handler call moves from it.
            table::ContactStatusArgs args;
            args.who = velkaron_interface::typed::Reference::text("Bob");
            // Well above the 20 devices, so the limit itself does not cut the list short.
            args.limit = 100;
            // The handler is called directly on the hub, and block_on waits until its answer is
            // there.
            auto body = a.block_on(velkarond::control::typed::Handler<table::ContactStatusArgs>::answer(
                std::move(args), a.hub()));
            if (!body) {
                state.SkipWithError(body.error().message.c_str());
                break;
            }
            // Decoding the reply is part of the measured time, as it happens inside the loop.
            auto read = velkaron_interface::typed::read_reply_into<table::ContactStatusReply>("contact-status", *body);
            if (!read) {
                state.SkipWithError("an unreadable reply");
                break;
            }
            listed = read->devices.size();
        }
        state.counters["devices_listed"] = static_cast<double>(listed);
    }
    fs::remove_all(dir);
}
// Wall-clock time is reported, so time spent waiting in block_on counts too, which the CPU time of
// this thread would miss.
BENCHMARK(BM_ContactStatus20Devices)->Name("contact_status/contact_with_20_devices")
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace bench_velkarond_contact_status
