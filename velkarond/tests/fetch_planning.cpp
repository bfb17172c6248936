// Planning what to fetch: the tests that keep a file, the files and blobs
// of a space written with real entries, the repeats across sets, the
// pending bytes and the rate window.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "space/files.hpp"
#include "space/relationship.hpp"
#include "space/tests/relationship_fixture.hpp"
#include "space/tests/space_people.hpp"
#include "velkarond/fetch/service.hpp"
#include "velkarond/fetch/wanted.hpp"

namespace {

namespace files = velkaron_space::files;
using velkaron_space::space::Ops;
using velkaron_space::space::Space;
using velkaron_space::state::ROOT;
using velkarond::fetch::BlobRef;
using velkarond::fetch::FetchSet;
using velkarond::fetch::File;
using Key32 = velkarond::sched::Key32;

BlobRef blob(std::uint8_t tag, std::uint64_t size) {
    BlobRef b;
    b.id.fill(tag);
    b.size = size;
    return b;
}

files::Content content_of(const BlobRef& b) {
    files::BlobRef ref;
    ref.root = b.id;
    std::ranges::copy(b.key.bytes(), ref.key.begin());
    ref.size = b.size;
    ref.levels = static_cast<std::uint32_t>(b.levels);
    return files::Content::blob(ref);
}

// A files space of one person, written entry by entry.
class FilesSpace {
  public:
    FilesSpace()
        : space_(std::move(Space::create(velkaron_space::testing::FILES, p_.log(), p_.key(), std::array{p_.pub()}, 1)
                               ->space)) {
        const std::array states{p_.state()};
        space_.set_identities(states);
    }
    Space& space() { return space_; }

    velkaron_space::entry::Id32 write(velkaron_space::entry::SpaceOp op,
                                      std::optional<std::vector<velkaron_space::entry::Id32>> on = {}) {
        Ops ops;
        ops.push_back(std::move(op));
        auto w = space_.write_on(p_.log(), p_.key(), on ? *on : space_.heads(), std::move(ops), ++time_);
        EXPECT_TRUE(w) << w.error();
        return w ? w->id : velkaron_space::entry::Id32{};
    }
    files::NodeId create(velkaron_space::entry::SpaceOp op) { return files::created_node(write(std::move(op)), 0); }

  private:
    velkaron_space::testing::Person p_;
    Space space_;
    std::uint64_t time_ = 1;
};

std::vector<std::string> paths_of(const std::vector<File>& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f.first);
    return out;
}

TEST(FetchPlanningTests, PathTests) {
    using velkarond::fetch::in_pins;
    using velkarond::fetch::in_pins_or_small_image;
    using velkarond::fetch::is_image;
    using velkarond::fetch::is_unshown;
    const std::vector<std::string> pins{"Photos"};
    struct Row {
        const char* path;
        bool pinned;
    } rows[] = {{"Photos", true}, {"Photos/a.jpg", true}, {"Photos/x/y", true}, {"Photos2/a.jpg", false},
                {"Photo", false}, {"a/Photos", false},    {"", false}};
    for (const auto& r : rows) EXPECT_EQ(in_pins(r.path, pins), r.pinned) << r.path;
    EXPECT_FALSE(in_pins("Photos", {}));

    EXPECT_TRUE(is_unshown("(not shown)"));
    EXPECT_TRUE(is_unshown("(not shown)x"));
    EXPECT_TRUE(is_unshown("(not shown)/0011223344556677"));
    EXPECT_FALSE(is_unshown("(not shown"));
    EXPECT_FALSE(is_unshown("a/(not shown)"));

    EXPECT_TRUE(is_image("a/b.JPG"));
    EXPECT_TRUE(is_image("c.png"));
    EXPECT_FALSE(is_image("song.opus"));
    EXPECT_FALSE(is_image("README"));

    // Images up to 16 MiB pass without a pin; one byte more does not.
    EXPECT_TRUE(in_pins_or_small_image("Chat/p.jpg", blob(1, 16'777'216), {}));
    EXPECT_FALSE(in_pins_or_small_image("Chat/p.jpg", blob(1, 16'777'217), {}));
    EXPECT_FALSE(in_pins_or_small_image("Chat/doc.pdf", blob(1, 10), {}));
    EXPECT_TRUE(in_pins_or_small_image("Chat/doc.pdf", blob(1, 10), {"Chat"}));
    EXPECT_TRUE(in_pins_or_small_image("Photos/big.jpg", blob(1, 1ULL << 40), pins));
}

// Nested folders give their paths; two concurrent contents give two pairs
// under one path; a link and inline bytes give nothing; a blob named only
// by another node is wanted as "(not shown)" unless on demand.
TEST(FetchPlanningTests, WantedOfASpace) {
    FilesSpace s;
    const auto photos = s.create(files::create_folder(ROOT, "Photos"));
    const auto deep = s.create(files::create_folder(photos, "2026"));
    s.write(files::create_file(deep, "a.jpg", content_of(blob(0xa1, 3000)), 0644, std::nullopt));
    const auto doc = s.create(files::create_file(ROOT, "doc.txt", content_of(blob(0xd0, 100)), 0644, std::nullopt));
    s.write(files::create_link(ROOT, "ln", "doc.txt"));
    s.write(files::create_file(ROOT, "inline", files::Content::inline_bytes({1, 2, 3}), 0644, std::nullopt));
    // Two concurrent contents of doc.txt.
    const auto heads = s.space().heads();
    s.write(files::set_content(doc, content_of(blob(0xd1, 200))), heads);
    s.write(files::set_content(doc, content_of(blob(0xd2, 300))), heads);
    // A blob that only a node outside the tree names.
    s.write(velkaron_space::entry::SpaceOp::create(
        velkaron_space::entry::NodeKind::uint(9), ROOT, "note",
        velkaron_encoding::value::Record().with(1, velkaron_encoding::value::Value(blob(0xee, 5).to_record()))));

    auto current = velkarond::fetch::current_blobs(s.space());
    auto paths = paths_of(current);
    std::ranges::sort(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{"Photos/2026/a.jpg", "doc.txt", "doc.txt"}));
    std::vector<Key32> doc_ids;
    for (const auto& [path, b] : current) {
        if (path == "doc.txt") doc_ids.push_back(b.id);
    }
    std::ranges::sort(doc_ids);
    EXPECT_EQ(doc_ids, (std::vector<Key32>{blob(0xd1, 0).id, blob(0xd2, 0).id}));

    // The state names the two versions, the photo, and the note's blob (the
    // overwritten first content is no longer a value of the node).
    auto state = velkarond::fetch::state_blobs(s.space());
    std::vector<Key32> state_ids;
    for (const auto& b : state) state_ids.push_back(b.id);
    EXPECT_TRUE(std::ranges::is_sorted(state_ids));
    EXPECT_NE(std::ranges::find(state_ids, blob(0xee, 0).id), state_ids.end());

    auto refs = velkarond::fetch::current_refs(s.space());
    ASSERT_GE(refs.size(), current.size() + 1);
    for (std::size_t i = 0; i < current.size(); ++i) EXPECT_EQ(refs[i].id, current[i].second.id);
    EXPECT_EQ(refs.back().id, blob(0xee, 0).id);

    const std::vector<std::string> pins{"Photos"};
    const auto pinned = [&](const std::string& path, const BlobRef&) { return velkarond::fetch::in_pins(path, pins); };
    const auto none = [](const std::string&, const BlobRef&) { return false; };
    EXPECT_TRUE(velkarond::fetch::wanted(s.space(), current, true, none).empty());
    EXPECT_EQ(paths_of(velkarond::fetch::wanted(s.space(), current, true, pinned)),
              (std::vector<std::string>{"Photos/2026/a.jpg"}));
    auto all = velkarond::fetch::wanted(s.space(), current, false, none);
    ASSERT_EQ(all.size(), current.size() + 1);
    EXPECT_EQ(all.back().first, "(not shown)/eeeeeeeeeeeeeeee");
    EXPECT_EQ(all.back().second.id, blob(0xee, 0).id);
}

velkaron_space::relationship::Attachment attachment(const std::string& name, const BlobRef& b) {
    velkaron_space::relationship::Attachment a;
    a.name = name;
    a.content = b.to_record();
    return a;
}

// A group of a (owner) and b: each message's attachments are asked of its
// author when a contact, else of the first member present who is one;
// on demand only pins and images of at most 16 MiB; the own messages give
// nothing; unless on demand the state's other blobs go under "(not shown)".
TEST(FetchPlanningTests, WantedOfAGroup) {
    namespace rel = velkaron_space::relationship;
    velkaron_space::testing::Shared g(velkaron_space::testing::GROUP);
    const auto conv = g.conversation();
    const std::vector<rel::Attachment> from_b{attachment("big.jpg", blob(0xb1, 16'777'217)),
                                              attachment("small.png", blob(0xb2, 16'777'216)),
                                              attachment("doc.pdf", blob(0xb3, 10))};
    g.write(g.b, rel::create_with(conv, "from b", std::nullopt, from_b));
    g.write(g.a, rel::create_with(conv, "from a", std::nullopt, std::vector{attachment("mine.jpg", blob(0xa1, 5))}));
    rel::Attachment broken;
    broken.name = "broken";
    broken.content = velkaron_encoding::value::Record().with(1, velkaron_encoding::value::Value(7u));
    g.write(g.b, rel::create_with(conv, "broken", std::nullopt, std::vector{broken}));
    g.write(g.b, velkaron_space::entry::SpaceOp::create(
                     velkaron_space::entry::NodeKind::uint(40), ROOT, "note",
                     velkaron_encoding::value::Record().with(1, velkaron_encoding::value::Value(blob(0xee, 5).to_record()))));

    const Key32 a = g.a.id(), b = g.b.id();
    const auto only_b = [&](const Key32& who) { return who == b; };
    const auto nobody = [](const Key32&) { return false; };
    const auto no_pins = [](const std::string&) { return false; };
    const auto pin_doc = [](const std::string& path) { return path == "Groups/crew/doc.pdf"; };

    const auto paths = [](const std::vector<velkarond::fetch::GroupFile>& list) {
        std::vector<std::string> out;
        for (const auto& f : list) out.push_back(f.path);
        return out;
    };
    auto all = velkarond::fetch::wanted_of_group(g.space(), "Groups/crew", a, only_b, false, no_pins);
    ASSERT_EQ(paths(all), (std::vector<std::string>{"Groups/crew/big.jpg", "Groups/crew/small.png", "Groups/crew/doc.pdf",
                                                    "(not shown)/eeeeeeeeeeeeeeee"}));
    for (const auto& f : all) EXPECT_EQ(f.source, b) << f.path;

    auto on_demand = velkarond::fetch::wanted_of_group(g.space(), "Groups/crew", a, only_b, true, no_pins);
    EXPECT_EQ(paths(on_demand), (std::vector<std::string>{"Groups/crew/small.png"}));
    auto pinned = velkarond::fetch::wanted_of_group(g.space(), "Groups/crew", a, only_b, true, pin_doc);
    EXPECT_EQ(paths(pinned), (std::vector<std::string>{"Groups/crew/small.png", "Groups/crew/doc.pdf"}));

    // Seen from b with nobody a contact: a's attachment has no source, b's
    // own give nothing.
    auto from_b_side = velkarond::fetch::wanted_of_group(g.space(), "G", b, nobody, false, no_pins);
    ASSERT_EQ(paths(from_b_side), (std::vector<std::string>{"G/mine.jpg", "(not shown)/eeeeeeeeeeeeeeee"}));
    EXPECT_EQ(from_b_side[0].source, std::nullopt);
}

TEST(FetchPlanningTests, ABlobInTwoSetsIsFetchedOnceAndPendingBytesSaturate) {
    std::vector<FetchSet> sets(3);
    sets[0].files = {{"a", blob(1, 10)}, {"b", blob(2, 20)}, {"a again", blob(1, 10)}};
    sets[1].owner = Key32{};
    sets[1].files = {{"x", blob(2, 20)}, {"y", blob(3, 30)}};
    sets[2].files = {{"big", blob(4, std::numeric_limits<std::uint64_t>::max())}};
    velkarond::fetch::drop_repeats(sets);
    EXPECT_EQ(paths_of(sets[0].files), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(paths_of(sets[1].files), (std::vector<std::string>{"y"}));

    velkarond::fetch::Completed done;
    EXPECT_EQ(velkarond::fetch::bytes_of(sets, done), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(velkarond::fetch::bytes_wanted(sets), std::numeric_limits<std::uint64_t>::max());
    done.insert(blob(4, 0).id);
    done.insert(blob(1, 0).id);
    EXPECT_EQ(velkarond::fetch::bytes_of(sets, done), 50u);
}

TEST(FetchPlanningTests, HexAndRateWindow) {
    Key32 id{};
    id[0] = 0xab;
    id[3] = 0x01;
    id[4] = 0xff;
    EXPECT_EQ(velkarond::fetch::hex8(id), "ab000001");

    velkarond::fetch::RateWindow w;
    EXPECT_EQ(w.add(1000), 0u);  // one sample
    EXPECT_EQ(w.add(3000), 2000u);
    for (std::uint64_t t = 2; t < 6; ++t) (void)w.add(1000 + 2000 * t);
    // From the seventh tick: the growth over the last 5 s, over 5.
    EXPECT_EQ(w.add(1000 + 2000 * 6 + 500), (2000u * 5 + 500) / 5);
    EXPECT_EQ(w.add(1000 + 2000 * 6 + 500), (2000u * 4 + 500) / 5);
}

}  // namespace
