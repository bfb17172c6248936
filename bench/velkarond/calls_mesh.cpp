// The per-datagram work of a group call: marking a replay window, the tree's
// decision on new and on duplicate voice frames over three links, building
// and checking a signed frame, decoding words and asks, and picture routing
// with 64 sources. Each prints its operations per second (items_per_second).

#include <benchmark/benchmark.h>

#include <array>

#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/mesh_tree.hpp"
#include "velkarond/calls/pictures.hpp"

namespace bench_velkarond_calls_mesh {
namespace {

namespace mesh = velkarond::mesh;
namespace pictures = velkarond::pictures;
using namespace std::chrono_literals;

// Keys differ only in their first byte, which gives 256 distinct links. id_of does the same for
// ids, so link_of(1) and id_of(1) are values of different types with the same byte set.
mesh::LinkKey link_of(std::uint8_t b) {
    mesh::LinkKey k{};
    k[0] = b;
    return k;
}
mesh::Id id_of(std::uint8_t b) {
    mesh::Id i{};
    i[0] = b;
    return i;
}

void BM_SeenMark(benchmark::State& state) {
    auto now = mesh::Clock::now();
    auto seen = mesh::Seen::first(0, now);
    std::uint32_t n = 0;
    for (auto _ : state) {
        // Mostly in order, now and then a late one.
        n += 1;
        seen.mark(n, now);
        // Unsigned arithmetic wraps, so the first six turns mark numbers near the top of the
        // range: n = 1 gives 4294967290. From then on the number was marked before, as with n =
        // 10, which marks 10 and then 3. Each turn thus makes two marks, hence the factor 2 in the
        // item count.
        seen.mark(n - 7, now);
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
}

// Arg 0: every frame new; arg 1: every frame a duplicate (each frame is
// brought a second time over another parent).
void BM_TreeOnFrame(benchmark::State& state) {
    const bool duplicate = state.range(0) == 1;
    auto tree = mesh::Tree::make(id_of(0xee));
    auto now = mesh::Clock::time_point(1000s);
    for (std::uint8_t l = 1; l <= 3; ++l) tree.add_link(link_of(l), true, now);
    const auto speaker = id_of(1);
    std::uint32_t n = 1;
    // Frame 1 comes in over links 1 and 2 before the timing starts, so the tree already knows the
    // speaker and has seen a frame arrive by two ways.
    tree.on_frame(link_of(1), speaker, n, false, true, now);
    tree.on_frame(link_of(2), speaker, n, false, true, now);
    for (auto _ : state) {
        // Time is simulated and moves 1 ms per frame, so whatever the tree does by the clock is
        // the same in each run, however fast the machine is.
        now += 1ms;
        if (duplicate) {
            // n stays at 1, so link 2 brings the same frame again each time. is_new is an
            // argument, so it is answered before on_frame runs, and its cost is part of the
            // measured time.
            auto turn = tree.on_frame(link_of(2), speaker, n, false, tree.is_new(speaker, n), now);
            benchmark::DoNotOptimize(turn);
        } else {
            ++n;
            auto turn = tree.on_frame(link_of(1), speaker, n, false, tree.is_new(speaker, n), now);
            benchmark::DoNotOptimize(turn);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel(duplicate ? "duplicate frames, three links" : "new frames, three links");
}

// The seed is a 9 followed by 31 zero bytes. Being fixed, it gives the same key in each run, and
// the key is made only once.
const auto& signing_key() {
    static const auto key = velkaron_crypto::sign::SigningKey::from_seed(std::array<std::uint8_t, 32>{9});
    return key;
}

void BM_FrameOf(benchmark::State& state) {
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    const auto id = mesh::voice_of(signing_key().public_key());
    std::uint32_t n = 0;
    for (auto _ : state) {
        auto bytes = mesh::frame(signing_key(), mesh::CallId{}, id, ++n, payload);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_SignedAs(benchmark::State& state) {
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    const auto id = mesh::voice_of(signing_key().public_key());
    const auto bytes = mesh::frame(signing_key(), mesh::CallId{}, id, 1, payload);
    // Parsed once outside the loop, so that only the signature check is timed. The call id and the
    // key passed to signed_by must be those the frame was built with, or the check fails and the
    // benchmark is skipped.
    const auto frame = *mesh::Frame::parse(bytes);
    for (auto _ : state) {
        bool ok = mesh::signed_by(frame, mesh::CallId{}, signing_key().public_key());
        if (!ok) state.SkipWithError("a frame's own signature did not hold");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_WordDecode(benchmark::State& state) {
    std::vector<mesh::Have> haves;
    for (std::uint8_t i = 0; i < 64; ++i) haves.push_back({id_of(i), 1000u + i});
    const auto bytes = mesh::Word::have(haves).encode();
    for (auto _ : state) {
        auto word = mesh::Word::decode(bytes);
        benchmark::DoNotOptimize(word);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel("haves word of 64 entries");
}

void BM_AskDecode(benchmark::State& state) {
    std::vector<pictures::Entry> entries;
    for (std::uint8_t i = 0; i < 64; ++i) entries.push_back({id_of(i), 2});
    const auto bytes = pictures::Ask::levels(entries).encode();
    for (auto _ : state) {
        auto ask = pictures::Ask::decode(bytes);
        benchmark::DoNotOptimize(ask);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel("levels ask of 64 entries");
}

// 64 sources, each in the viewer window and asked by three link peers.
pictures::Pictures with_sources(mesh::Instant now, pictures::Routes& direct) {
    // Fills direct as well as the returned object. Odd sources get window level 2 and even ones 1,
    // and their direct links cycle through 10 to 13: source 5 has level 2 and link 11. The asking
    // links are 1 to 3, so they never coincide with a direct one.
    pictures::Pictures p;
    std::vector<pictures::Entry> asked;
    for (std::uint8_t s = 0; s < 64; ++s) {
        p.set_window(id_of(s), s % 2 ? 2 : 1);
        asked.push_back({id_of(s), 3});
        direct[id_of(s)] = link_of(static_cast<std::uint8_t>(10 + s % 4));
    }
    for (std::uint8_t l = 1; l <= 3; ++l) p.on_levels(link_of(l), asked, now);
    return p;
}

void BM_PicturesOnPicture(benchmark::State& state) {
    auto now = mesh::Clock::time_point(1000s);
    pictures::Routes direct;
    auto p = with_sources(now, direct);
    std::uint32_t n = 0;
    for (auto _ : state) {
        ++n;
        // Sources take turns while the number keeps rising, so none sees a number twice: source 1
        // gets 1, then 65, then 129. now stays fixed, so the asks made at that moment do not age
        // however long the loop runs.
        auto d = p.on_picture(link_of(1), id_of(static_cast<std::uint8_t>(n % 64)), 1, n, now);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel("64 sources, three asking peers");
}

void BM_PicturesToSay(benchmark::State& state) {
    auto now = mesh::Clock::time_point(1000s);
    pictures::Routes direct;
    auto p = with_sources(now, direct);
    for (auto _ : state) {
        // Nothing changes between the turns, neither the asks nor the time, so each turn starts
        // from the same inputs.
        auto said = p.to_say(id_of(0xee), direct, true, now);
        benchmark::DoNotOptimize(said);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel("64 sources, forced");
}

BENCHMARK(BM_SeenMark);
BENCHMARK(BM_TreeOnFrame)->Arg(0)->Arg(1);
// Size 0 shows the fixed cost of a frame; the larger sizes add what grows with the payload.
// BM_SignedAs uses the same three sizes, so building and checking can be compared.
BENCHMARK(BM_FrameOf)->Arg(0)->Arg(160)->Arg(1064);
BENCHMARK(BM_SignedAs)->Arg(0)->Arg(160)->Arg(1064);
BENCHMARK(BM_WordDecode);
BENCHMARK(BM_AskDecode);
BENCHMARK(BM_PicturesOnPicture);
BENCHMARK(BM_PicturesToSay);

}  // namespace
}  // namespace bench_velkarond_calls_mesh
