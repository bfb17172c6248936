// The first message of an incoming calls stream, handed to `serve` on a
// running hub (see call_fuzz_world.hpp) from its own other device: any
// decoded value, or a call signal the input describes, so that rings,
// answers, ends, links, going-already and declined-here signals of the
// group "Walk", of unknown groups and of no contact all arrive. None may
// crash or hang; each input starts with no call and no group-call entry.
//
// Input: a flags byte; with bit 0 clear, the rest is decoded as a value;
// with it set, [kind, shape, id, note] describe a signal: shape's bit 0
// keys it to Walk, bit 1 adds the note, bit 2 names this person, bits 3
// and 4 offer voice, and video too.

#include <cstddef>
#include <cstdint>

#include "velkarond/calls/serve.hpp"
#include "velkarond/calls/signal.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/fuzz/call_fuzz_world.hpp"

namespace call_serve_fuzz {

using namespace call_fuzz_world;
using velkaron_encoding::value::Value;

std::optional<Value> signal_of(World& w, std::span<const std::uint8_t> in) {
    if (in.size() < 4) return std::nullopt;
    calls::Signal s;
    s.kind = in[0] % 8;
    const auto shape = in[1];
    if (shape & 1) s.key = w.walk;
    else s.key.fill(shape);
    s.id.fill(in[2] % 4);
    if (shape & 2) s.note = in[3] % 5;
    if (shape & 4) s.person = w.one.hub->core()->identity->log.id();
    if (shape & 8) {
        s.formats = calls::Formats{calls::voice()};
        if (shape & 16) s.formats->push_back(calls::video());
    }
    return Value(s.record());
}

// No call and no group-call entry; the entries' tasks are told to stop.
void no_calls(World& w) {
    auto& service = *w.one.hub->calls;
    calls::lock(service, [](std::optional<calls::Call>& slot) { slot.reset(); });
    calls::groups(service, [](calls::GroupTable& table) {
        for (auto& [id, entry] : table) entry.stop.send(true);
        table.clear();
    });
}

}  // namespace call_serve_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace call_serve_fuzz;
    if (size < 1 || size > 4096) return 0;
    auto& w = world();
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::optional<Value> value;
    if (data[0] & 1) {
        value = signal_of(w, rest);
    } else if (auto decoded = Value::decode(rest)) {
        value = std::move(*decoded);
    }
    if (!value) return 0;
    no_calls(w);
    auto stream = w.session.open_stream(velkaron_link::frame::Service::core_service(7),
                                        velkaron_link::frame::Priority::RealTime);
    if (!stream) return 0;
    w.one.runtime.handle().block_on(calls::serve(w.one.hub, w.ref, std::move(*stream), std::move(*value)));
    return 0;
}
