// The schema's typed readers and writers: ns per request_of + read_args of "say",
// "contact-status" and "inspect-node" requests, and per write and per read of a "devices"
// reply of 100 devices.

#include <benchmark/benchmark.h>

#include "encoding/value.hpp"
#include "interface/request.hpp"
#include "interface/table/requests.hpp"

namespace bench_interface_schema {
namespace {

using namespace velkaron_interface;
using namespace velkaron_interface::table;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// Times a lookup and a read of the arguments, as two steps over the same bytes. The entry found is
// compared by address with the one belonging to A, so an equal copy of the table row would not
// pass.
template <class A>
void ask(benchmark::State& state, const typed::Bytes& m) {
    for (auto _ : state) {
        auto e = request_of(REQUESTS, m);
        if (!e || *e != &typed::Ask<A>::entry()) state.SkipWithError("not found");
        // The cursor starts again at the front of m, so each round also pays for opening the
        // record anew after request_of has looked at it.
        typed::Cursor c(m);
        typed::Walk w = typed::Walk::open(c);
        auto a = typed::Ask<A>::read_args(w, m);
        if (!a) state.SkipWithError("not read");
        benchmark::DoNotOptimize(a);
    }
}

void BM_AskSay(benchmark::State& state) {
    // The requests are put together key by key: key 0 holds the request's number and the arguments
    // follow from key 1. Encoding happens before ask is entered and so is not timed; the temporary
    // message lives until ask returns.
    ask<SayArgs>(state, Record()
                            .with(0, 35u)
                            .with(1, "ana")
                            .with(2, "see you at eight, and bring the map")
                            .with(3, typed::Bytes(16, 3))
                            .encode());
}
void BM_AskContactStatus(benchmark::State& state) {
    ask<ContactStatusArgs>(state, Record().with(0, 32u).with(1, typed::Bytes(32, 1)).with(2, 1u).encode());
}
// The largest of the three requests by number of keys, and the only one with a list inside the
// record, at key 4.
void BM_AskInspectNode(benchmark::State& state) {
    ask<InspectNodeArgs>(state, Record()
                                    .with(0, 208u)
                                    .with(1, typed::Bytes(32, 9))
                                    .with(2, typed::Bytes(32, 1))
                                    .with(3, typed::Bytes(16, 2))
                                    .with(4, Value::list({Value(3u), Value("inner"), Value(1u)}))
                                    .with(5, 48u)
                                    .with(6, 24u)
                                    .encode());
}

// Names and addresses contain i in decimal, so their lengths vary slightly between devices. Only
// device 0 is marked as this_, and the even ones are online.
DevicesReply devices() {
    DevicesReply r{};
    r.devices.resize(100);
    for (std::size_t i = 0; i < r.devices.size(); ++i) {
        auto& d = r.devices[i];
        d.addr = "192.168.1." + std::to_string(i) + ":7070";
        d.fetch = Fetch{12, 4096, 1 << 20, 40};
        d.key.fill(static_cast<std::uint8_t>(i));
        d.name = "device " + std::to_string(i);
        d.online = i % 2 == 0;
        d.power = "device";
        d.this_ = i == 0;
        d.dials = i;
    }
    return r;
}

void BM_DevicesWrite(benchmark::State& state) {
    const DevicesReply r = devices();
    for (auto _ : state) {
        auto m = typed::reply_body("devices", r);
        benchmark::DoNotOptimize(m);
    }
}
// The reply is encoded once before the loop. Each round then builds a whole DevicesReply from it
// and frees it again, and both are part of the time.
void BM_DevicesRead(benchmark::State& state) {
    const typed::Bytes m = typed::reply_body("devices", devices());
    state.counters["bytes"] = static_cast<double>(m.size());
    for (auto _ : state) {
        auto r = typed::read_reply_into<DevicesReply>("devices", m);
        if (!r) state.SkipWithError("not read");
        benchmark::DoNotOptimize(r);
    }
}

BENCHMARK(BM_AskSay);
BENCHMARK(BM_AskContactStatus);
BENCHMARK(BM_AskInspectNode);
BENCHMARK(BM_DevicesWrite);
BENCHMARK(BM_DevicesRead);

}  // namespace
}  // namespace bench_interface_schema
