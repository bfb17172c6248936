// The state files beside a held space: their exact text, and the
// operations that change them, counted on the file model.

#include "velkarond/store/state_files.hpp"
#include "velkarond/tests/core_world.hpp"

namespace {

class CoreStateFiles : public CoreWorld {
  protected:
    CoreStateFiles() : w(space(me, 2)) {
        // The add is written before the space is stored, so a loaded core finds it there. Its hex
        // id is what the tests expect under both told and present.
        adding = hex(entry_id(w, write(w, me, {SpaceOp::add_member(ann.id(), 1)})));
        install(me);
        store(w);
    }
    std::optional<Bytes> file(const char* name) { return ops.content(core::Holder::dir(paths, w.id()) / name); }
    Person me, ann;
    Written w;
    std::string adding;
};

TEST(CoreStateFileTexts, CompactInFixedOrder) {
    EXPECT_EQ(core::arrivals_json({}), "{\"told\":[],\"due\":{}}");
    // told and due come out sorted, whatever order they were given in: b, a is written as a, b.
    EXPECT_EQ(core::arrivals_json({{"b", "a"}, {{"d", "x"}, {"c", "y"}}}),
              "{\"told\":[\"a\",\"b\"],\"due\":{\"c\":\"y\",\"d\":\"x\"}}");
    const core::KeptYes unset{{"b", "a"}, std::nullopt};
    // list_set_by keeps the order it was given, b before a. An unset present is written as null,
    // which reads back as unset and not as an empty set.
    EXPECT_EQ(core::kept_yes_json(unset), "{\"list_set_by\":[\"b\",\"a\"],\"present\":null}");
    const std::string text = core::kept_yes_json(unset);
    auto back = core::read_kept_yes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, unset);
    EXPECT_EQ(core::kept_yes_json({{}, std::set<std::string>{"p"}}), "{\"list_set_by\":[],\"present\":[\"p\"]}");
    EXPECT_EQ(core::epochs_json({{"e2", {{{"k", "f"}}, {"k"}}}, {"e1", {}}}),
              "{\"e1\":{\"keys\":{},\"frozen\":[]},\"e2\":{\"keys\":{\"k\":\"f\"},\"frozen\":[\"k\"]}}");
}

TEST_F(CoreStateFiles, KeptYesIsWrittenOnceAndRemovedWhenCleared) {
    auto c = loaded(me);
    const core::Holder& h = c.holders.at(w.id());
    EXPECT_TRUE(c.list_set_by(w.id()).empty());
    const auto version = h.changes;
    c.keep_yes(w.id());
    ASSERT_TRUE(h.kept_yes);
    EXPECT_EQ(h.changes, version + 1);
    EXPECT_EQ(h.kept_yes->present, std::set<std::string>{adding});
    EXPECT_EQ(file("kept-yes.json"), text_bytes(core::kept_yes_json(*h.kept_yes)));
    // Counted after the first call. The second finds the same kept yes on record, so it neither
    // touches a file nor raises the version.
    const auto writes = ops.operations();
    c.keep_yes(w.id());
    EXPECT_EQ(ops.operations(), writes);
    EXPECT_EQ(h.changes, version + 1);

    // Clearing empties the record, removes the file and raises the version by one.
    c.set_kept_yes(w.id(), std::nullopt);
    EXPECT_FALSE(h.kept_yes);
    EXPECT_FALSE(file("kept-yes.json"));
    EXPECT_EQ(h.changes, version + 2);
    // Absent already: nothing changes.
    c.set_kept_yes(w.id(), std::nullopt);
    EXPECT_EQ(h.changes, version + 2);
    // A clear of a kept yes whose file is missing raises the version only.
    c.holders.at(w.id()).kept_yes = core::KeptYes{};
    c.set_kept_yes(w.id(), std::nullopt);
    EXPECT_EQ(h.changes, version + 3);
    // No space with this id is held. The call has to return without throwing, and there is nothing
    // to compare afterwards.
    c.set_kept_yes(core::Id{1}, core::KeptYes{});
}

TEST_F(CoreStateFiles, ToldOfAllWritesOnlyWhatChanged) {
    auto c = loaded(me);
    const core::Holder& h = c.holders.at(w.id());
    // Set in memory alone, to show that telling of everything also empties due.
    c.holders.at(w.id()).arrivals.due = {{"x", "y"}};
    c.told_of_all(w.id());
    EXPECT_EQ(h.arrivals, (core::Arrivals{{adding}, {}}));
    EXPECT_EQ(file("arrivals.json"), text_bytes(core::arrivals_json(h.arrivals)));
    const auto writes = ops.operations();
    const auto version = h.changes;
    c.told_of_all(w.id());
    // The first call finds nothing new to tell and the second names a space that is not held.
    // Neither may write or raise the version.
    c.told_of_all(core::Id{1});
    EXPECT_EQ(ops.operations(), writes);
    EXPECT_EQ(h.changes, version);
}

TEST_F(CoreStateFiles, ToldOfAllWithNothingToTellWritesNothing) {
    // Nobody was added to this space, so it has no entry like the one in adding that could be told
    // of.
    Written alone = space(me, 2);
    store(alone);
    auto c = loaded(me);
    const auto before = ops.operations();
    c.told_of_all(alone.id());
    EXPECT_EQ(ops.operations(), before);
    EXPECT_EQ(c.holders.at(alone.id()).arrivals, core::Arrivals{});
}

TEST_F(CoreStateFiles, AFailedWriteKeepsTheRecordAndTheOldFile) {
    auto c = loaded(me);
    c.keep_arrivals(w.id(), core::Arrivals{{"a"}, {}});
    const auto before = file("arrivals.json");
    // Failing the rename stops the new text just before it would replace the old file. The file
    // still says a while memory already says b, and the next successful write, with c, brings the
    // two together again.
    ops.fail = [](MemOp op, const std::filesystem::path&) -> std::optional<std::errc> {
        if (op == MemOp::Rename) return std::errc::no_space_on_device;
        return std::nullopt;
    };
    c.keep_arrivals(w.id(), core::Arrivals{{"b"}, {}});
    EXPECT_EQ(c.holders.at(w.id()).arrivals, (core::Arrivals{{"b"}, {}}));
    EXPECT_EQ(file("arrivals.json"), before);
    ops.fail = nullptr;
    c.keep_arrivals(w.id(), core::Arrivals{{"c"}, {}});
    EXPECT_EQ(file("arrivals.json"), text_bytes(core::arrivals_json({{"c"}, {}})));
    // Loading settled the space: its epoch is on record.
    ASSERT_EQ(c.holders.at(w.id()).epochs.size(), 1u);
    // Writes the record as it stands, so the file must match the text made from memory.
    core::write_epochs(ops, c.holders.at(w.id()));
    EXPECT_EQ(file("epochs.json"), text_bytes(core::epochs_json(c.holders.at(w.id()).epochs)));
}

}  // namespace
