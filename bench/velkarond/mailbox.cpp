// Envelope throughput: seals and opens of 1,000-byte envelopes a second;
// deposits a second into a store on disk (each writes and flushes the
// envelope's file and state.json), beside one flushed private write of an
// envelope file alone; and one mark_sent that grows a record already
// holding 10^4 or 10^5 ids (each growth rewrites sent.json whole). And a
// register request of 131,072 bytes (about 6,500 tokens) from a hosted
// contact, answered into that contact's store on disk, with the number of
// flushes to disk it cost.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/private_file.hpp"
#include "velkarond/mailbox/envelope.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/tests/mailbox_answer.hpp"

namespace bench_velkarond_mailbox {
namespace {

namespace mb = velkarond::mailbox;

struct Scratch {
    std::filesystem::path path;
    Scratch() {
        char tmpl[] = "/tmp/velkarond-bench-mailbox-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        path = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    k.fill(0x5c);
    return k;
}();
const mb::EpochId epoch{};

void seal(benchmark::State& state) {
    const mb::Bytes payload(1000, 0x33);
    for (auto _ : state) benchmark::DoNotOptimize(mb::seal(epoch, key, payload));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(seal)->Name("mailbox/seal_1000_bytes");

void open(benchmark::State& state) {
    const auto sealed = mb::seal(epoch, key, mb::Bytes(1000, 0x33));
    for (auto _ : state) benchmark::DoNotOptimize(mb::open_envelope(sealed, key));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(open)->Name("mailbox/open_1000_bytes");

void deposit(benchmark::State& state) {
    Scratch dir;
    auto store = mb::Store::load(dir.path);
    mb::Token token{};
    (void)store.register_token(token);
    const mb::Bytes envelope(1000, 0x44);
    std::uint64_t now = 1'800'000'000;
    for (auto _ : state) {
        // The own store's per-token limits would stop the run: a fresh token
        // every 200 deposits.
        if (store.waiting_under(token) >= 200) {
            token[0]++;
            if (token[0] == 0) token[1]++;
            (void)store.register_token(token);
        }
        if (!store.deposit(token, envelope, now)) state.SkipWithError("refused");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(deposit)->Name("mailbox/deposit_into_store_with_fsync")->Iterations(2000)->UseRealTime();

void flushed_write(benchmark::State& state) {
    Scratch dir;
    const std::vector<std::uint8_t> file(1024, 0x55);
    std::uint64_t n = 0;
    for (auto _ : state) {
        if (!velkaron_platform::private_file::write(dir.path / std::to_string(++n), file, 0600))
            state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(flushed_write)->Name("mailbox/fsync_alone_one_envelope_file")->Iterations(2000)->UseRealTime();

void mark_sent(benchmark::State& state) {
    Scratch dir;
    auto box = mb::Mailbox::load(dir.path);
    const mb::Id32 space{}, person{};
    std::vector<mb::Id32> ids(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < ids.size(); ++i) std::memcpy(ids[i].data(), &i, sizeof i);
    box->mark_sent(space, person, ids);
    std::uint64_t next = ids.size();
    for (auto _ : state) {
        mb::Id32 id{};
        std::memcpy(id.data(), &next, sizeof next);
        ++next;
        box->mark_sent(space, person, {id});
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["ids_recorded"] = static_cast<double>(state.range(0));
}
BENCHMARK(mark_sent)->Name("mailbox/mark_sent_one_more")->Arg(10'000)->Arg(100'000)->UseRealTime();

// A register request of at most `bytes`, of distinct tokens.
velkaron_encoding::value::Record register_request(std::size_t bytes, std::uint8_t salt) {
    using velkaron_encoding::value::Record;
    using velkaron_encoding::value::Value;
    velkaron_encoding::value::List items;
    for (std::uint32_t n = 0;; ++n) {
        mb::Token t{};
        t.fill(salt);
        std::memcpy(t.data(), &n, sizeof n);
        items.emplace_back(Record().with(1, t));
        if (Record().with(0, std::uint64_t{4}).with(1, Value(items)).encoded_len() > bytes) {
            items.pop_back();
            break;
        }
    }
    return Record().with(0, std::uint64_t{4}).with(1, Value(std::move(items)));
}

// The system's file operations, counting the flushes.
struct CountedFlushes final : velkaron_platform::file_ops::FileOps {
    std::uint64_t flushes = 0;
    velkaron_platform::file_ops::Result<void> fsync(int fd) override {
        ++flushes;
        return FileOps::fsync(fd);
    }
};

void register_hosted(benchmark::State& state) {
    namespace doubles = velkarond::tests::mailbox_doubles;
    Scratch dir;
    std::uint8_t salt = 0;
    CountedFlushes ops;
    for (auto _ : state) {
        state.PauseTiming();
        // A store of its own each round, so that every token is new.
        doubles::Host host(mb::Mailbox::load(dir.path / std::to_string(salt) / "mailbox"));
        host.hosts = std::make_shared<doubles::Hosting>();
        host.hosts->directory = dir.path / std::to_string(salt) / "mailbox" / "hosted";
        velkarond::hosting::Serving serving;
        serving.person = doubles::key(0x22);
        serving.live = true;
        serving.services = {3};
        serving.mailbox_open = true;
        host.hosts->people = {serving};
        const auto contact = host.peer(2, velkarond::daemon::peer::Contact{doubles::key(0x22), doubles::key(0x23)});
        {
            auto store = mb::Store::load(host.hosts->directory / velkaron_encoding::text::hex(serving.person), ops);
            store.set_hosted();
            host.hosts->stores->stores.emplace(serving.person, std::move(store));
        }
        const std::uint64_t flushed = ops.flushes;
        const auto request = register_request(131'072, ++salt);
        const auto tokens = request.list(1)->size();
        state.ResumeTiming();
        const auto reply = mb::answer(host, contact, request);
        if (reply.uint(0) != 4u) state.SkipWithError("not registered");
        state.counters["tokens"] = static_cast<double>(tokens);
        state.counters["flushes"] = static_cast<double>(ops.flushes - flushed);
    }
}
BENCHMARK(register_hosted)
    ->Name("mailbox/register_131072_bytes_hosted")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_velkarond_mailbox
