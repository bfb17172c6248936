// Reading a relationship conversation of 10^4 and 10^5 messages written ten to an entry: the
// messages in conversation order, who has read them (a marker on the newest entry, so the walk
// covers the whole graph), and where the current naming of hosts began when the person named
// hosts again every 100 entries; the conversation's index brought up to date after a burst
// of messages, beside one built anew.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "identity/log.hpp"
#include "space/conversation_index.hpp"
#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"

namespace bench_space_conversation {
namespace {

using namespace velkaron_space;
using entry::Id32;
using entry::NodeId;
using entry::NodeKind;
using space::Ops;
using space::Space;

struct Person {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
    const Id32& id() const { return created.log.id(); }
};

struct Conversation {
    Person a, b;
    Space space = make();
    std::vector<relationship::Message> messages;

    Space make() {
        auto made = Space::create_with(NodeKind::uint(numbers::space_kind::RELATIONSHIP),
                                       a.created.log, a.device.signing,
                                       std::array{a.device.hybrid.public_key(),
                                                  b.device.hybrid.public_key()},
                                       relationship::genesis_ops(a.id(), b.id()), 1);
        if (!made) std::abort();
        return std::move(made->space);
    }

    void write(const Person& p, Ops ops) {
        if (!space.write_entry(p.created.log, p.device.signing, std::move(ops), 2)) std::abort();
    }

    explicit Conversation(std::size_t count) {
        const std::array states{a.created.log.state(), b.created.log.state()};
        space.set_identities(states);
        const NodeId conv = *relationship::conversation(space);
        const std::size_t entries = count / 10;
        for (std::size_t e = 0; e < entries; ++e) {
            const Person& by = e % 2 == 0 ? a : b;
            Ops ops;
            for (int i = 0; i < 10; ++i) ops.push_back(relationship::create_message(conv, "hello"));
            if (e % 100 == 0) {
                relationship::Reach reach;
                reach.host.fill(static_cast<std::uint8_t>(e / 100));
                ops.push_back(relationship::set_reach(by.id(), std::span(&reach, 1)));
            }
            write(by, std::move(ops));
        }
        const NodeId last = entry::derived_id(space.heads().front(), 9);
        write(b, {relationship::create_read_marker(conv, last)});
        messages = relationship::messages(space);
        if (messages.size() != count) std::abort();
    }
};

const Conversation& conversation_of(std::size_t count) {
    static std::map<std::size_t, std::unique_ptr<Conversation>> made;
    auto& c = made[count];
    if (!c) c = std::make_unique<Conversation>(count);
    return *c;
}

void BM_messages(benchmark::State& st) {
    const Conversation& c = conversation_of(static_cast<std::size_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(relationship::messages(c.space));
    st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_read_by(benchmark::State& st) {
    const Conversation& c = conversation_of(static_cast<std::size_t>(st.range(0)));
    for (auto _ : st) {
        auto read = relationship::read_by(c.space, c.b.id(), c.messages);
        if (!read.back()) st.SkipWithError("the newest message reads unread");
        benchmark::DoNotOptimize(read);
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_naming_began(benchmark::State& st) {
    const Conversation& c = conversation_of(static_cast<std::size_t>(st.range(0)));
    for (auto _ : st) {
        auto began = relationship::naming_began(c.space, c.a.id());
        if (began.size() != 1) st.SkipWithError("the naming should begin at one entry");
        benchmark::DoNotOptimize(began);
    }
    st.counters["entries"] = static_cast<double>(c.space.graph().size());
}

// The conversation's index brought up to date after 2,000 messages said between two reads,
// beside the index built anew on the same conversation (what a read after such a burst cost
// while the list of changed nodes kept only the last 1,024): the burst costs its messages.
void BM_index_after_burst(benchmark::State& st) {
    static std::map<std::size_t, std::unique_ptr<Conversation>> grown;
    auto& c = grown[static_cast<std::size_t>(st.range(0))];
    if (!c) c = std::make_unique<Conversation>(static_cast<std::size_t>(st.range(0)));
    const NodeId conv = *relationship::conversation(c->space);
    relationship::ConversationIndex index;
    index.sync(c->space, c->a.id());
    const auto rebuilt = index.rebuilds();
    for (auto _ : st) {
        st.PauseTiming();
        for (int e = 0; e < 200; ++e) {
            Ops ops;
            for (int i = 0; i < 10; ++i) ops.push_back(relationship::create_message(conv, "again"));
            c->write(c->a, std::move(ops));
        }
        st.ResumeTiming();
        index.sync(c->space, c->a.id());
    }
    st.counters["rebuilds"] = static_cast<double>(index.rebuilds() - rebuilt);
    st.counters["messages"] = static_cast<double>(index.count());
}

void BM_index_built(benchmark::State& st) {
    const Conversation& c = conversation_of(static_cast<std::size_t>(st.range(0)));
    for (auto _ : st) {
        relationship::ConversationIndex index;
        index.sync(c.space, c.a.id());
        benchmark::DoNotOptimize(index.count());
    }
}

BENCHMARK(BM_messages)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_index_after_burst)->Arg(10'000)->Arg(100'000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_index_built)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_by)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_naming_began)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_space_conversation
