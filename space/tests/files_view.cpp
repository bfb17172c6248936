// The folder-tree view over files spaces written with real entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "space/files.hpp"
#include "space/tests/space_people.hpp"

namespace {

namespace files = velkaron_space::files;
using files::Content;
using files::DirEntry;
using files::Files;
using files::Id32;
using files::NodeId;
using velkaron_encoding::value::Value;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::entry::SpaceOpBody;
using velkaron_space::space::IdentityRef;
using velkaron_space::space::Ops;
using velkaron_space::space::Space;
using velkaron_space::state::ROOT;
using velkaron_space::testing::Person;

Content text(std::string_view s) {
    return Content::inline_bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// A files space of two people, both written into this one replica.
class FilesSpace {
  public:
    explicit FilesSpace(NodeKind kind = NodeKind::uint(2))
        : space_(std::move(Space::create(kind, a_.log(), a_.key(), std::array{a_.pub()}, 1)->space)) {
        auto added =
            space_.add_members(a_.log(), a_.key(), std::array{b_.as(1)}, {}, ++time_);
        EXPECT_TRUE(added) << added.error();
        const std::array<IdentityRef, 2> states = {a_.state(), b_.state()};
        space_.set_identities(states);
    }

    const Space& space() const { return space_; }
    const Person& a() const { return a_; }
    const Person& b() const { return b_; }

    // An entry by a (or by b) on the given parents, or on the heads.
    Id32 write(Ops ops, bool by_b = false, std::optional<std::vector<Id32>> parents = {}) {
        const Person& p = by_b ? b_ : a_;
        const std::vector<Id32> on = parents ? *parents : space_.heads();
        auto w = space_.write_on(p.log(), p.key(), on, std::move(ops), ++time_);
        EXPECT_TRUE(w) << w.error();
        return w ? w->id : Id32{};
    }
    NodeId create(SpaceOp op) {
        Ops ops;
        ops.push_back(std::move(op));
        return files::created_node(write(std::move(ops)), 0);
    }
    std::uint64_t last_time() const { return time_; }

  private:
    Person a_, b_;
    Space space_;
    std::uint64_t time_ = 1;
};

Ops lone(SpaceOp op) {
    Ops ops;
    ops.push_back(std::move(op));
    return ops;
}

std::vector<std::string> names_of(const std::vector<DirEntry>& listing) {
    std::vector<std::string> out;
    for (const DirEntry& e : listing) out.push_back(e.name);
    return out;
}

TEST(FilesView, SiblingsSharingANameGetNamesOfTheirOwn) {
    struct Case {
        const char* what;
        std::vector<const char*> created;  // in this order, one entry each
        std::vector<std::string> listed;
    };
    const std::vector<Case> cases = {
        {"three of one name", {"a.txt", "a.txt", "a.txt"}, {"a (2).txt", "a (3).txt", "a.txt"}},
        {"a name already taken", {"a.txt", "a (2).txt", "a.txt"}, {"a (2).txt", "a (3).txt", "a.txt"}},
        {"a leading dot", {".bashrc", ".bashrc"}, {".bashrc", ".bashrc (2)"}},
        {"the last dot", {"archive.tar.gz", "archive.tar.gz"}, {"archive.tar (2).gz", "archive.tar.gz"}},
        {"a final dot", {"name.", "name."}, {"name (2).", "name."}},
        {"no dot", {"notes", "notes"}, {"notes", "notes (2)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FilesSpace s;
        std::vector<NodeId> made;
        for (const char* name : c.created)
            made.push_back(s.create(files::create_file(ROOT, name, text("x"), 0644, std::nullopt)));
        const auto listing = Files(s.space()).list(ROOT);
        EXPECT_EQ(names_of(listing), c.listed);
        // The plain name goes to the node made first.
        auto plain = std::ranges::find(listing, std::string(c.created.front()), &DirEntry::name);
        ASSERT_NE(plain, listing.end());
        EXPECT_EQ(plain->id, made.front());
    }
}

TEST(FilesView, ConflictingContentsListAsCopies) {
    FilesSpace s;
    const NodeId first = s.create(files::create_file(ROOT, "a.txt", text("0"), 0644, std::nullopt));
    const NodeId report =
        s.create(files::create_file(ROOT, "a.txt", text("0"), 0644, std::nullopt));
    const std::vector<Id32> base = s.space().heads();
    const Id32 by_a = s.write(lone(files::set_content(report, text("a"))), false, base);
    const Id32 by_b = s.write(lone(files::set_content(report, text("b"))), true, base);
    const auto pa = s.space().graph().position(by_a), pb = s.space().graph().position(by_b);
    ASSERT_TRUE(pa && pb);
    const Id32 older = *pa < *pb ? by_a : by_b;
    const Id32 newer = *pa < *pb ? by_b : by_a;
    const Id32 newer_device = newer == by_a ? s.a().key().public_key() : s.b().key().public_key();

    const Files view = Files::with_device_names(s.space(), [&](const Id32& device) {
        return device == newer_device ? std::string("beta") : std::string("alpha");
    });
    const auto versions = view.content(report);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].entry, older);
    EXPECT_EQ(versions[1].entry, newer);
    EXPECT_EQ(versions[1].device, newer_device);
    EXPECT_EQ(versions[1].time, s.space().entry(newer)->time());

    const auto listing = view.list(ROOT);
    ASSERT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing[0], (DirEntry{"a (2) (conflict, alpha).txt", "a.txt", report, older, 1}));
    EXPECT_EQ(listing[1], (DirEntry{"a (2).txt", "a.txt", report, std::nullopt, 1}));
    EXPECT_EQ(listing[2], (DirEntry{"a.txt", "a.txt", first, std::nullopt, 1}));

    // A path through a conflict copy names nothing; the copy itself resolves.
    EXPECT_EQ(view.resolve("a (2) (conflict, alpha).txt"), (files::Resolved{older, report}));
    EXPECT_EQ(view.resolve("a (2) (conflict, alpha).txt/x"), std::nullopt);
    EXPECT_EQ(view.list_path("a (2) (conflict, alpha).txt"), std::nullopt);

    // Default names: the device key's first 4 bytes in hexadecimal.
    const std::string hex = velkaron_encoding::text::hex(
        std::span((newer == by_a ? s.b() : s.a()).key().public_key()).first<4>());
    const auto plain = Files(s.space()).list(ROOT);
    EXPECT_EQ(plain[0].name, "a (2) (conflict, " + hex + ").txt");
}

TEST(FilesView, AnUnsetBesideAValueIsACopyWithoutContent) {
    FilesSpace s;
    const NodeId file = s.create(files::create_file(ROOT, "f", text("0"), 0644, std::nullopt));
    const std::vector<Id32> base = s.space().heads();
    s.write(lone(SpaceOp::set(file, 1, std::nullopt)), false, base);
    s.write(lone(files::set_content(file, text("new"))), true, base);
    const Files view(s.space());
    const auto versions = view.content(file);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(std::ranges::count_if(versions, [](const auto& v) { return !v.content; }), 1);
    EXPECT_EQ(view.list(ROOT).size(), 2u);
}

TEST(FilesView, PathsStatsAndVisibility) {
    FilesSpace s;
    const NodeId docs = s.create(files::create_folder(ROOT, "docs"));
    const NodeId inner = s.create(files::create_folder(docs, "inner"));
    const NodeId file = s.create(files::create_file(inner, "f.txt", text("hello"), 0600, 99));
    const NodeId link = s.create(files::create_link(docs, "l", "../x"));
    const NodeId gone = s.create(files::create_file(docs, "gone", text(""), 0, std::nullopt));
    s.write(lone(SpaceOp::delete_(gone)));
    const Files view(s.space());

    EXPECT_EQ(view.resolve(""), (files::Resolved{std::nullopt, ROOT}));
    EXPECT_EQ(view.resolve("/"), (files::Resolved{std::nullopt, ROOT}));
    EXPECT_EQ(view.resolve("//docs//inner/f.txt/"), (files::Resolved{std::nullopt, file}));
    EXPECT_EQ(view.resolve("docs/inner/f.txt/more"), std::nullopt);
    EXPECT_EQ(view.resolve("docs/./inner"), std::nullopt);
    EXPECT_EQ(view.resolve("Docs"), std::nullopt);
    EXPECT_EQ(view.list_path("docs/inner/f.txt"), std::vector<DirEntry>{});
    EXPECT_TRUE(view.list(file).empty());
    EXPECT_EQ(names_of(*view.list_path("docs")), (std::vector<std::string>{"inner", "l"}));

    const auto f = view.stat(file);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, (files::Stat{1, "f.txt", file, inner, 5, 0600, 99, std::nullopt, 1, false}));
    EXPECT_EQ(view.stat(link)->target, "../x");
    EXPECT_EQ(view.stat(link)->kind, 2u);
    EXPECT_EQ(view.stat(docs)->kind, 0u);
    EXPECT_FALSE(view.stat(NodeId{9}));

    const auto g = view.stat(gone);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->size, 0u);
    EXPECT_TRUE(view.belongs(gone));
    EXPECT_FALSE(view.shows(gone));
    EXPECT_TRUE(view.shows(file));
    EXPECT_FALSE(view.belongs(NodeId{9}));
}

TEST(FilesView, NodesOutsideTheTree) {
    FilesSpace s;
    // A file under a file, and a node of another kind under the root.
    const NodeId file = s.create(files::create_file(ROOT, "f", text("x"), 0, std::nullopt));
    const NodeId under = s.create(files::create_file(file, "g", text("x"), 0, std::nullopt));
    const NodeId other =
        s.create(SpaceOp::create(NodeKind::uint(9), ROOT, "other", velkaron_encoding::value::Record()));
    const Files view(s.space());
    EXPECT_FALSE(view.belongs(under));
    EXPECT_FALSE(view.belongs(other));
    EXPECT_EQ(view.stat(other)->kind, 3u);
    EXPECT_EQ(names_of(view.list(ROOT)), (std::vector<std::string>{"f"}));
}

TEST(FilesView, HistoryInTheOrderApplied) {
    FilesSpace s;
    const NodeId folder = s.create(files::create_folder(ROOT, "d"));
    Ops two;
    two.push_back(files::create_folder(ROOT, "x"));
    two.push_back(files::create_file(folder, "f", text("1"), 0, std::nullopt));
    const Id32 made = s.write(std::move(two));
    const NodeId file = files::created_node(made, 1);
    const Id32 changed = s.write(lone(files::set_mode(file, 0600)), true);
    const Id32 moved = s.write(lone(SpaceOp::mv(file, ROOT, "g")));
    s.write(lone(files::set_mode(folder, 1)));
    const Id32 deleted = s.write(lone(SpaceOp::delete_(file)));

    const auto history = Files(s.space()).history(file);
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[0].entry, made);
    EXPECT_TRUE(history[0].op.is<SpaceOpBody::Create>());
    EXPECT_EQ(history[1].entry, changed);
    EXPECT_EQ(history[1].author, s.b().id());
    EXPECT_EQ(history[1].device, s.b().key().public_key());
    EXPECT_EQ(history[2].entry, moved);
    EXPECT_EQ(history[3].entry, deleted);
    EXPECT_EQ(history[3].time, s.last_time());
    EXPECT_TRUE(Files(s.space()).history(NodeId{7}).empty());
}

TEST(FilesView, TreesOfOtherSpacesUseKindsFiveToSeven) {
    FilesSpace s(NodeKind::uint(3));
    const Files view(s.space());
    EXPECT_EQ(view.kinds(), (files::Kinds{5, 6, 7}));
    const NodeId file =
        s.create(view.kinds().create_file(ROOT, "f", text("x"), 0, std::nullopt));
    s.create(files::create_file(ROOT, "kind two", text("x"), 0, std::nullopt));
    EXPECT_EQ(names_of(view.list(ROOT)), (std::vector<std::string>{"f"}));
    EXPECT_TRUE(view.belongs(file));
}

}  // namespace
