// Carrying identity entries into a relationship space as carried nodes:
// each entry once per writer whatever person it was carried for, nothing
// into a space not held here or held light, and the writes cut at 32,768
// bytes.

#include <gtest/gtest.h>

#include "crypto/sign.hpp"
#include "identity/entry.hpp"
#include "space/relationship.hpp"
#include "velkarond/guardians/carry.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

namespace guardians_carry {

namespace guardians = velkarond::guardians;
using velkaron_identity::entry::EntryBuilder;
using velkaron_identity::entry::IdentityEntry;

// Works on hub `a` alone and measures each carry in two ways: carried_nodes() counts the identity
// entries that went in, while the size of the space grows by one for each write, however many
// nodes it holds.
class Carrying : public PeopleHubs {
  protected:
    void SetUp() override {
        PeopleHubs::SetUp();
        a = start(pa);
        ASSERT_TRUE(a);
        space = relationship->id();
    }

    // A genesis entry of its own key whose carried node's fields come to
    // about `size` bytes.
    static Bytes entry_of(std::size_t size) {
        // A new key for each call makes every entry distinct, so entries of equal size are not
        // taken for repeats.
        const auto key = velkaron_crypto::sign::SigningKey::generate();
        const auto make = [&](std::size_t pad) {
            velkaron_encoding::value::Record extra;
            extra.insert(9, Bytes(pad, 0x5a));
            auto signed_entry = EntryBuilder::genesis({}, std::nullopt).extra(std::move(extra)).sign(key);
            if (!signed_entry) std::abort();
            return signed_entry->encode();
        };
        const Bytes small = make(0);
        // An unpadded entry is measured as a carried node first, and padding makes up the
        // difference. If the wanted size is below that overhead the padding is 0, which also keeps
        // the unsigned subtraction from wrapping.
        const auto overhead = velkaron_space::relationship::create_carried(Key32{}, small).record().encoded_len();
        return make(size > overhead ? size - overhead : 0);
    }

    std::size_t entries_of_space() { return size_of(*a, space); }
    std::size_t carried_nodes() {
        auto core = a->core();
        const auto* held = velkarond::core::open_in(core->holders, space);
        // A space that is not open here counts as 0 nodes instead of failing.
        return held ? velkaron_space::relationship::carried(*held).size() : 0;
    }

    Key32 space{};
};

TEST_F(Carrying, EachEntryIsCarriedOncePerWriter) {
    Key32 person{};
    person.fill(7);
    Key32 other{};
    other.fill(8);
    const Bytes first = entry_of(300);
    const Bytes second = entry_of(300);
    const Bytes junk = {0x01, 0x02, 0x03};
    struct Case {
        const char* what;
        Key32 person;
        std::vector<Bytes> entries;
        std::size_t written;
    };
    // The cases build on one another in the same space. `first` goes in once and is then skipped,
    // even for `other`, so the fourth case writes only `second`. Bytes that do not decode are
    // passed over without an error.
    const std::vector<Case> cases = {
        {"a repeated entry", person, {first, junk, first}, 1},
        {"the same entry again", person, {first}, 0},
        {"carried earlier for another person", other, {first}, 0},
        {"a new one beside it", other, {first, second}, 1},
        {"nothing that decodes", person, {junk}, 0},
    };
    std::size_t nodes = carried_nodes();
    for (const auto& c : cases) {
        auto done = guardians::carry(*a, space, c.person, c.entries);
        ASSERT_TRUE(done) << c.what << ": " << done.error().message();
        EXPECT_EQ(*done, c.written) << c.what;
        nodes += c.written;
        EXPECT_EQ(carried_nodes(), nodes) << c.what;
    }
    Key32 elsewhere{};
    elsewhere.fill(3);
    const std::vector<Bytes> one = {entry_of(300)};
    auto none = guardians::carry(*a, elsewhere, person, one);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, 0u) << "a space not held here takes nothing";
    {
        // The core is released at the closing brace, before carry() is called on the same hub.
        auto core = a->core();
        auto light = core->go_light(space);
        ASSERT_TRUE(light) << light.error().message();
    }
    // Measured after going light, so that anything this step itself changes in the size is not
    // counted against carry().
    const auto before = entries_of_space();
    auto held_light = guardians::carry(*a, space, person, one);
    ASSERT_TRUE(held_light) << held_light.error().message();
    EXPECT_EQ(*held_light, 0u) << "a space held light takes nothing";
    EXPECT_EQ(entries_of_space(), before);
}

TEST_F(Carrying, WritesAreCutAt32768Bytes) {
    struct Case {
        std::size_t count;
        std::size_t size;
        std::size_t writes;
    };
    Key32 person{};
    person.fill(7);
    // Two entries of 20,000 would come to 40,000, over the limit, so three need three writes. Four
    // of 8,000 come to about 32,000 and share one. A single entry of 40,000 is over the limit by
    // itself but still goes in, whole, as one write.
    for (const auto& c : {Case{3, 20'000, 3}, Case{4, 8'000, 1}, Case{1, 40'000, 1}}) {
        std::vector<Bytes> entries;
        for (std::size_t i = 0; i < c.count; ++i) entries.push_back(entry_of(c.size));
        const auto before = entries_of_space();
        auto done = guardians::carry(*a, space, person, entries);
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(*done, c.count);
        // The cases share one space, so only the growth since `before` counts.
        EXPECT_EQ(entries_of_space() - before, c.writes) << c.count << " × " << c.size << " bytes";
    }
}

}  // namespace guardians_carry

}  // namespace
