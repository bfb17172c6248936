#pragma once
// A person's groups as their devices show them through the control
// socket: the lists of offers and groups joined, the texts of a group's
// conversation, and writing in it.

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>

#include "velkarond/tests/devices/people.hpp"

namespace testbed {

using GroupId = std::array<std::uint8_t, 32>;

// Every page of the group lists.
inline std::optional<table::GroupsReply> group_lists(const Device& d) {
    auto got = d.ask<table::GroupsReply>(table::GroupsArgs{});
    if (!got) return std::nullopt;
    return *got;
}
inline bool offered(const Device& d, const GroupId& g) {
    const auto got = group_lists(d);
    return got && std::ranges::any_of(got->offers, [&](const table::Offer& o) { return o.group == g; });
}
inline bool joined(const Device& d, const GroupId& g) {
    const auto got = group_lists(d);
    return got && std::ranges::any_of(got->groups, [&](const table::Group& x) { return x.group == g; });
}

inline std::set<std::string> group_texts(const Device& d, const GroupId& g) {
    table::MessagesArgs args;
    args.group = ref_of(g);
    args.limit = 200;
    auto got = d.ask<table::MessagesReply>(args);
    return got ? texts(got->messages) : std::set<std::string>{};
}

inline Reply<table::SayReply> say_in(const Device& d, const GroupId& g, const std::string& text) {
    table::SayArgs args;
    args.group = ref_of(g);
    args.text = text;
    return d.ask<table::SayReply>(args);
}

// Joins the group `d` was offered, without sharing where it is reached.
inline Reply<table::GroupJoinReply> join_group(const Device& d, const GroupId& g) {
    table::GroupJoinArgs args;
    args.group = ref_of(g);
    args.reach = false;
    return d.ask<table::GroupJoinReply>(args);
}

}  // namespace testbed
