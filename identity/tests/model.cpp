// The facts world: entries, their checks on put, the memo, and hex texts.

#include "identity/model.hpp"

#include <gtest/gtest.h>

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_identity::model {
namespace {

TEST(Hex, EncodeAndDecode) {
    const std::uint8_t two[] = {0x00, 0xff};
    EXPECT_EQ(hex_encode(two), "00ff");
    EXPECT_EQ(hex_encode({}), "");
    EXPECT_EQ(hex_decode("0a0B"), (std::vector<std::uint8_t>{0x0a, 0x0b}));
    for (const char* bad : {"abc", "zz", "", "0g", "a "}) {
        EXPECT_TRUE(hex_decode(bad).empty()) << bad;
    }
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

TEST(Op, KindsAndNames) {
    const Op ops[] = {Op::Add{3, 1},  Op::Rem{1},     Op::Policy{}, Op::Recover{},
                      Op::Confirm{2}, Op::Endorse{},  Op::Sek{},    Op::Wrap{},
                      Op::Object{},   Op::Protocol{}, Op::Invalid{}};
    const char* names[] = {"add", "rem",  "policy", "recover",  "confirm", "endorse",
                           "sek", "wrap", "object", "protocol", "invalid"};
    for (std::size_t i = 0; i < std::size(ops); ++i) {
        EXPECT_EQ(ops[i].kind(), i);
        EXPECT_EQ(ops[i].name(), names[i]);
    }
    EXPECT_EQ(Op().name(), "invalid");
}

class WorldTest : public ::testing::Test {
  protected:
    Entry entry(const char* id, const char* log, std::vector<std::uint32_t> parents = {},
                std::vector<Op> ops = {}) {
        return Entry{std::move(parents), std::move(ops), world.sym(id), world.sym(log),
                     world.sym("signer")};
    }
    void remember() { (*world.memo())[MemoKey{0, {1, 2}}] = nullptr; }
    std::size_t memo_size() { return world.memo()->size(); }

    World world;
};

TEST_F(WorldTest, PutChecksInOrderAndChangesNothingOnRefusal) {
    EXPECT_TRUE(world.all().empty());
    EXPECT_TRUE(world.log_ids(world.sym("nobody")).empty());
    // In an empty world a parent or a confirmed decision is missing.
    EXPECT_EQ(world.put(entry("x", "L", {world.sym("p")})).error(), WorldError::MissingParent);
    EXPECT_EQ(world.put(entry("x", "L", {}, {Op::Confirm{world.sym("d")}})).error(),
              WorldError::MissingRef);

    ASSERT_TRUE(world.put(entry("g", "L")).has_value());
    ASSERT_TRUE(world.put(entry("h", "M")).has_value());
    remember();
    // Duplicate is found before anything else; refusals keep the memo.
    EXPECT_EQ(world.put(entry("g", "L", {world.sym("none")})).error(), WorldError::Duplicate);
    // A parent recorded under another log counts as absent.
    EXPECT_EQ(world.put(entry("a", "L", {world.sym("h")})).error(), WorldError::MissingParent);
    EXPECT_EQ(world.put(entry("a", "L", {world.sym("g")}, {Op::Sek{}, Op::Confirm{world.sym("q")}}))
                  .error(),
              WorldError::MissingRef);
    EXPECT_EQ(memo_size(), 1u);
    EXPECT_EQ(world.entry(world.sym("a")), nullptr);

    // A confirmation may name an entry of another log; a success empties the memo.
    const Entry a = entry("a", "L", {world.sym("g")}, {Op::Confirm{world.sym("h")}});
    ASSERT_TRUE(world.put(a).has_value());
    EXPECT_EQ(memo_size(), 0u);
    ASSERT_NE(world.entry(world.sym("a")), nullptr);
    EXPECT_EQ(*world.entry(world.sym("a")), a);
    EXPECT_EQ(world.order(),
              (std::vector<std::uint32_t>{world.sym("g"), world.sym("h"), world.sym("a")}));
    EXPECT_EQ(world.all(),
              (std::set<std::uint32_t>{world.sym("g"), world.sym("h"), world.sym("a")}));
    EXPECT_EQ(world.log_ids(world.sym("L")),
              (std::set<std::uint32_t>{world.sym("g"), world.sym("a")}));
    EXPECT_EQ(debug(WorldError::Duplicate), "Duplicate");
    EXPECT_EQ(debug(WorldError::MissingParent), "MissingParent");
    EXPECT_EQ(debug(WorldError::MissingRef), "MissingRef");
}

TEST_F(WorldTest, Symbols) {
    const std::uint32_t a = world.sym("aa");
    EXPECT_EQ(world.sym("aa"), a);
    EXPECT_EQ(world.get_sym("aa"), a);
    EXPECT_EQ(world.name(a), "aa");
    EXPECT_EQ(world.name(a + 1), "");
    EXPECT_EQ(world.get_sym("bb"), std::nullopt);
    EXPECT_EQ(world.symbols().size(), 1u);  // get_sym interned nothing
}

TEST_F(WorldTest, MemoIsExclusive) {
    world.in_progress().push_back(MemoKey{1, {}});
    EXPECT_EQ(world.in_progress().size(), 1u);
    {
        MemoLock held = world.memo();
        EXPECT_DEATH((void)world.memo(), "already in use");
        EXPECT_DEATH((void)world.put(entry("g", "L")), "memo is in use");
    }
    EXPECT_TRUE(world.put(entry("g", "L")).has_value());
}

}  // namespace
}  // namespace velkaron_identity::model
