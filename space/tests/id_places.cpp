// The table of places of a list of ids: after any run of entering and taking out the list's
// last place, it finds the place of every id in the list and of none other.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "space/id_places.hpp"

namespace velkaron_space::testing {
namespace {

using state::IdPlaces;
using Id = IdPlaces::Id;

// Writes n into the first four bytes, lowest byte first, and a fixed mark into the last. For n =
// 300 the bytes begin 44, 1, so byte 0 | byte 1 << 8 gives 300 back; the checks below rely on
// that, which holds while n stays under 65536.
Id id_of(std::uint32_t n) {
    Id id{};
    for (std::size_t k = 0; k < 4; ++k) id[k] = static_cast<std::uint8_t>(n >> (8 * k));
    id[31] = 7;
    return id;
}

void expect_agrees(const IdPlaces& t, const std::vector<Id>& list, std::uint32_t ids, const char* what) {
    ASSERT_EQ(t.size(), list.size()) << what;
    std::vector<std::uint32_t> place(ids, IdPlaces::NONE);
    // The expected places come straight from the list, and an id that is not in it keeps NONE. The
    // loop below then asks for every id under `ids`, so a stale place left by a removal shows up
    // as well as a missing one.
    for (std::uint32_t p = 0; p < list.size(); ++p) place[list[p][0] | (list[p][1] << 8)] = p;
    for (std::uint32_t n = 0; n < ids; ++n) ASSERT_EQ(t.find(id_of(n), list), place[n]) << what << ", id " << n;
}

TEST(IdPlaces, FindsEveryPlaceAfterAnyRunOfEnteringAndTakingOut) {
    struct Case {
        const char* what;
        std::uint32_t ids;
        int push_in_8;  // how many of 8 steps push
        bool grow_ahead;
    };
    const Case cases[] = {
        {"growing steadily", 3000, 8, false},
        {"mostly growing", 3000, 6, false},
        {"as often taken out as entered", 400, 4, false},
        {"grown ahead of need", 3000, 6, true},
    };
    for (const Case& c : cases) {
        std::mt19937 rng(11);
        IdPlaces t;
        std::vector<Id> list;
        std::vector<bool> in(c.ids, false);
        for (int step = 0; step < 6000; ++step) {
            if (c.grow_ahead && step % 500 == 0) t.grow_for(300, list);
            // A step pushes when a draw from 0 to 7 is below push_in_8, so 8 always pushes and 4
            // does so half the time. An empty list forces a push, since there is no last id to
            // take out.
            const bool push = list.empty() || static_cast<int>(rng() % 8) < c.push_in_8;
            if (push) {
                std::uint32_t n = rng() % c.ids;
                // Walks on to the next id not yet listed, because the list must hold no id twice.
                // When all are listed the walk ends after c.ids steps and the step is skipped:
                // with 3000 ids and steady pushing, that is every step from 3000 on.
                for (std::uint32_t k = 0; in[n] && k < c.ids; ++k) n = (n + 1) % c.ids;
                if (in[n]) continue;
                in[n] = true;
                list.push_back(id_of(n));
                t.add_last(list);
            } else {
                // The table reads the id from the list's last place, so it must be told before
                // pop_back, just as add_last comes after push_back.
                t.remove_last(list);
                in[list.back()[0] | (list.back()[1] << 8)] = false;
                list.pop_back();
            }
            if (step % 997 == 0) expect_agrees(t, list, c.ids, c.what);
        }
        expect_agrees(t, list, c.ids, c.what);
        while (!list.empty()) {
            t.remove_last(list);
            list.pop_back();
        }
        expect_agrees(t, list, c.ids, c.what);
        t.clear();
        list.push_back(id_of(1));
        t.add_last(list);
        expect_agrees(t, list, c.ids, c.what);
    }
}

}  // namespace
}  // namespace velkaron_space::testing
