// The children of a node as a set of ids: after any run of entering and taking out ids, across
// the cutting of full runs, it holds exactly the ids a std::set holds, in the same order, and
// finds each where it lies.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "space/state.hpp"

namespace velkaron_space::testing {
namespace {

using state::ChildSet;
using Child = ChildSet::value_type;

Child child_of(std::uint32_t n) {
    Child id{};
    // The high bytes first, so that ids of nearby numbers lie apart and runs fill unevenly.
    id[0] = static_cast<std::uint8_t>(n * 37);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    id[2] = static_cast<std::uint8_t>(n);
    id[15] = 1;
    return id;
}

void expect_children_agree(const ChildSet& set, const std::set<Child>& model, const std::string& what) {
    ASSERT_EQ(set.size(), model.size()) << what;
    ASSERT_EQ(set.empty(), model.empty()) << what;
    ASSERT_TRUE(std::ranges::equal(set, model)) << what;
    for (const Child& id : model) {
        const auto it = set.find(id);
        ASSERT_NE(it, set.end()) << what;
        ASSERT_EQ(*it, id) << what;
    }
}

TEST(StateChildren, ASetOfChildrenHoldsWhatAnOrderedSetHoldsAfterAnyRunOfChanges) {
    struct Case {
        const char* what;
        std::uint32_t ids;     // drawn from this many
        std::uint32_t steps;
        std::uint32_t erase_in;  // one step in this many takes an id out
    };
    // Few ids in one run; many across full runs cut again and again; and runs emptied whole.
    const std::vector<Case> cases{{"a few ids", 10, 200, 3},
                                  {"many ids, mostly entered", 5000, 12000, 5},
                                  {"many ids, as many taken out", 3 * ChildSet::RUN, 6000, 2},
                                  {"ids entered in ascending order", 0, 0, 0}};
    for (const Case& c : cases) {
        std::mt19937 random(3);
        ChildSet set;
        std::set<Child> model;
        if (c.ids == 0) {
            // Each id above the last: the last run is cut each time it fills.
            for (std::uint32_t n = 0; n < 4 * ChildSet::RUN + 3; ++n) {
                Child id{};
                id[0] = static_cast<std::uint8_t>(n >> 8);
                id[1] = static_cast<std::uint8_t>(n);
                ASSERT_TRUE(set.insert(id).second);
                model.insert(id);
            }
            expect_children_agree(set, model, c.what);
            continue;
        }
        for (std::uint32_t step = 0; step < c.steps; ++step) {
            const Child id = child_of(random() % c.ids);
            const std::string what = std::string(c.what) + ", step " + std::to_string(step);
            if (random() % c.erase_in == 0) {
                ASSERT_EQ(set.erase(id), model.erase(id)) << what;
            } else {
                const auto [it, entered] = set.insert(id);
                ASSERT_EQ(entered, model.insert(id).second) << what;
                ASSERT_EQ(*it, id) << what;
            }
            ASSERT_EQ(set.contains(id), model.contains(id)) << what;
            ASSERT_EQ(set.count(id), model.count(id)) << what;
            if (step % 97 == 0) expect_children_agree(set, model, what);
        }
        expect_children_agree(set, model, c.what);
        // Taken out one by one, down to nothing.
        for (const Child& id : std::vector<Child>(model.begin(), model.end())) ASSERT_EQ(set.erase(id), 1u);
        EXPECT_TRUE(set.empty()) << c.what;
        EXPECT_EQ(set.begin(), set.end()) << c.what;
        EXPECT_EQ(set.erase(child_of(1)), 0u);
        EXPECT_FALSE(set.contains(child_of(1)));
    }
}

// Sets holding the same ids are equal, however their runs were cut on the way.
TEST(StateChildren, SetsOfTheSameIdsCompareEqualWhicheverOrderTheyCameIn) {
    ChildSet up, down;
    const std::uint32_t n = 3 * ChildSet::RUN;
    for (std::uint32_t k = 0; k < n; ++k) up.insert(child_of(k));
    for (std::uint32_t k = n; k-- > 0;) down.insert(child_of(k));
    EXPECT_EQ(up, down);
    down.erase(child_of(5));
    EXPECT_NE(up, down);
    down.insert(child_of(n + 1));
    EXPECT_NE(up, down);
    EXPECT_EQ(ChildSet{}, ChildSet{});
    EXPECT_EQ((ChildSet{child_of(2), child_of(1)}), (ChildSet{child_of(1), child_of(2)}));
}

}  // namespace
}  // namespace velkaron_space::testing
