// A mesh tree and a picture state fed arbitrary frames, words, asks, link
// changes and clock steps, as the call's link readers hand them on: what
// they keep never outgrows the live links and the call's known ids.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velkarond/calls/mesh_tree.hpp"
#include "velkarond/calls/pictures.hpp"

namespace call_mesh_state_fuzz {

using namespace velkarond::mesh;
namespace pictures = velkarond::pictures;

// Input bytes become a run of operations on one Tree and one Pictures, which share six possible
// links, eight ids and a simulated clock. Each turn of the loop reads an operation byte and a link
// byte, then whatever its case needs. Pictures isn't handed the tree's links, so the loop tests
// liveness and filters ids for it, and takes a removed link out of the tree, the pictures and the
// `direct` routes together. After each operation `check` walks both states and aborts on a dead
// link, an outside id or a list over its bound.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    // Past the end this yields 0 rather than failing, so an operation cut short still runs; `u32`
    // then fills its low bytes with zeros.
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    // The length is cut to what is left, so a length byte larger than the remaining input gives a
    // shorter view, possibly an empty one. The view points into the input and owns nothing.
    ByteView bytes(std::size_t n) {
        n = std::min(n, size_ - at_);
        ByteView out(data_ + at_, n);
        at_ += n;
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr int pool = 6;
constexpr int known = 5;  // ids 0..4 are the call's; 5..7 are not

// Indices 0 to 5 give first bytes 1 to 6, the range `check` demands of each key in `tree.links`.
LinkKey link_of(int i) {
    LinkKey k{};
    k[0] = static_cast<std::uint8_t>(i + 1);
    return k;
}
Id id_of(int i) {
    Id id{};
    id[7] = static_cast<std::uint8_t>(i + 1);
    return id;
}

// Matches what `id_of` builds: index 4 has last byte 5 and passes, index 5 has 6 and fails.
bool ok(const Id& id) { return id[0] == 0 && id[7] >= 1 && id[7] <= known; }
bool live(const Tree& tree, const LinkKey& k) { return tree.links.contains(k); }

void check(const Tree& tree, const pictures::Pictures& p) {
    for (const auto& [k, link] : tree.links) {
        if (k[0] < 1 || k[0] > pool) std::abort();
        for (const auto& id : link.stopped) if (!ok(id)) std::abort();
        for (const auto& [id, t] : link.asked) if (!ok(id)) std::abort();
    }
    for (const auto& [id, s] : tree.seen) if (!ok(id)) std::abort();
    for (const auto& [id, s] : tree.heard) if (!ok(id)) std::abort();
    for (const auto& [id, s] : tree.presence) if (!ok(id)) std::abort();
    for (const auto& [id, s] : tree.in_flight) if (!ok(id)) std::abort();
    // Removing a link has to reach into the inner map of every id here, or a parent would stay
    // behind on a link that is gone.
    for (const auto& [id, links] : tree.parents) {
        if (!ok(id)) std::abort();
        for (const auto& [k, parent] : links) if (!live(tree, k)) std::abort();
    }
    for (const auto& [k, a] : p.asks) {
        if (!live(tree, k)) std::abort();
        // A kept want has at least one of the two low bits set and no higher one: 1, 2 and 3 pass,
        // 0 and 4 abort.
        for (const auto& [id, set] : a.wants) if (!ok(id) || set == 0 || set > 3) std::abort();
    }
    for (const auto& [k, r] : p.rates) if (!live(tree, k)) std::abort();
    for (const auto& [k, list] : p.said) if (!live(tree, k) || list.size() > 64) std::abort();
    for (const auto& [id, route] : p.came_through) if (!ok(id) || !live(tree, route.peer)) std::abort();
    // Only the size is checked, because case 7 sets the window from raw bytes that may name ids
    // outside the call.
    if (p.window.size() > pictures::Pictures::window_size) std::abort();
    for (const auto* m : {&p.last_frame, &p.key_asks})
        for (const auto& [source, t] : *m) if (!ok(source.first) || source.second < 1 || source.second > 2) std::abort();
    for (const auto& [source, s] : p.replay) if (!ok(source.first) || source.second < 1 || source.second > 2) std::abort();
}

}  // namespace call_mesh_state_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace call_mesh_state_fuzz;
    Input in(data, size);
    Tree tree = Tree::make(id_of(0));
    pictures::Pictures p;
    std::map<Id, DeviceKey> ids;
    for (int i = 0; i < known; ++i) ids.emplace(id_of(i), DeviceKey{});
    pictures::Routes direct;
    // Starting an hour past the clock's epoch puts a default-constructed time point well in the
    // past.
    Instant now = Clock::time_point(std::chrono::hours(1));
    while (in.more()) {
        const auto op = in.byte();
        const auto link = link_of(in.byte() % pool);
        switch (op % 8) {
            case 0:
                // One operation byte carries several choices: 24 is case 0 with bits 8 and 16 set,
                // and 24 % 5 routes id 4 directly over the link. The route is noted only if
                // `add_link` succeeded.
                if (tree.add_link(link, op & 8, now) && (op & 16)) direct[id_of(op % known)] = link;
                break;
            case 1:
                tree.remove_link(link);
                p.remove_link(link);
                // Several ids may share one direct link, so routes are erased by their link, not
                // by id.
                std::erase_if(direct, [&](const auto& e) { return e.second == link; });
                break;
            case 2: {  // a voice or presence frame; ids outside the call never verify
                const auto id = id_of(in.byte() % 8);
                const auto counter = in.u32();
                if (!tree.admit(link, now)) break;
                // An id from outside the call still reaches `on_frame`, but never as fresh.
                const bool fresh = tree.is_new(id, counter) && ok(id) && (op & 8);
                const auto turn = tree.on_frame(link, id, counter, op & 16, fresh, now);
                if (turn.accept) p.came(id, link, now);
                // Targets are checked even when the frame was not accepted: a frame may go only to
                // live links and never back where it came from.
                for (const auto& k : turn.targets) if (!live(tree, k) || k == link) std::abort();
                break;
            }
            case 3: {
                const auto word = Word::decode(in.bytes(in.byte()));
                if (!word) break;
                const auto only = word->only(ids);
                if (!only) break;
                for (const auto& id : tree.on_word(link, *only, now)) if (!ok(id)) std::abort();
                break;
            }
            case 4: {
                const auto ask = pictures::Ask::decode(in.bytes(in.byte() * 3));
                // The link must be live before anything is stored under it, since `check` aborts
                // on an ask for a dead one.
                if (!ask || !live(tree, link)) break;
                if (ask->form == pictures::Ask::Form::Key) {
                    if (ok(ask->key.id)) p.on_key(link, ask->key.id, ask->key.level, tree.own, direct, now);
                    break;
                }
                std::vector<pictures::Entry> entries;
                // Outside ids are dropped here; if none remain, `on_levels` still runs with an
                // empty list.
                for (const auto& e : ask->entries) if (ok(e.id)) entries.push_back(e);
                p.on_levels(link, entries, now);
                break;
            }
            case 5: {  // a verified picture frame
                const auto id = id_of(in.byte() % known);
                const std::uint8_t level = (op & 8) ? 2 : 1;
                const auto counter = in.u32();
                if (!live(tree, link) || !p.admit(link, now)) break;
                if (const auto d = p.on_picture(link, id, level, counter, now))
                    for (const auto& k : d->targets) if (!live(tree, k) || k == link) std::abort();
                break;
            }
            case 6:
                // A step is 0 to 9435 ms (255 * 37), so time can stand still but never runs
                // backwards.
                now += std::chrono::milliseconds(std::uint32_t{in.byte()} * 37);
                break;
            case 7: {
                p.set_window(Id{in.byte(), 0, 0, 0, 0, 0, 0, in.byte()}, in.byte());
                for (const auto& [k, ask] : p.to_say(tree.own, direct, op & 8, now))
                    if (!live(tree, k) || ask.entries.size() > 64) std::abort();
                (void)tree.haves(op & 16, now);
                // Links the tree reports as silent leave all three holders, just as in case 1.
                for (const auto& k : tree.silent(now)) {
                    tree.remove_link(k);
                    p.remove_link(k);
                    std::erase_if(direct, [&](const auto& e) { return e.second == k; });
                }
                break;
            }
        }
        // A `break` inside a case leaves only the switch, so the check also runs after an
        // operation that was given up halfway.
        check(tree, p);
    }
    return 0;
}
