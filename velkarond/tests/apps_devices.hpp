#pragma once
// This test program on the application sockets of running hubs, and the
// user answering its questions through each hub's control socket with
// app-questions and app-answer, as the client does.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velkarond/tests/apps_client.hpp"
#include "velkarond/tests/control_people.hpp"

namespace {

namespace apps_devices {

namespace table = velkaron_interface::table;
using apps_client::Program;
using control_people::Refused;
using own_devices::Device;
using velkaron_interface::typed::Reference;

inline Program program_on(Device& d) { return Program(d.hub()->runtime, d.paths().app_socket()); }

// The question asked last on the device, once one waits.
inline std::optional<table::AppQuestion> question_on(Device& d) {
    std::optional<table::AppQuestion> q;
    own_devices::until([&] {
        auto r = control_people::ask<table::AppQuestionsReply>(d, table::AppQuestionsArgs{});
        if (r && !r->questions.empty()) q = r->questions.back();
        return q.has_value();
    });
    return q;
}

// The user's answer to the question asked last on the device; its
// refusal, if it had one.
inline std::optional<Refused> answer_on(Device& d, bool yes, std::vector<Reference> people = {}) {
    const auto q = question_on(d);
    if (!q) return Refused{99, "no question waits"};
    table::AppAnswerArgs a;
    a.id = q->id;
    a.yes = yes;
    if (!people.empty()) a.people = std::move(people);
    auto r = control_people::ask<table::Done>(d, a);
    if (!r) return r.error();
    return std::nullopt;
}

// A new space of the document's application, made by the program once the
// user says yes: its handle.
inline Bytes new_space_on(Device& d, Program& p, const Bytes& document, std::string name = "Trip") {
    p.send(app_req(4).with(1, app_root(document)).with(2, std::move(name)));
    if (const auto refused = answer_on(d, true)) ADD_FAILURE() << "new space: " << *refused;
    const Record r = p.next();
    EXPECT_EQ(app_status(r), 0u) << app_message(r);
    return app_bytes(r, 2);
}

// The one space of the document's application that the device holds,
// approved for the program with change once the user says yes: its handle.
inline Bytes approve_on(Device& d, Program& p, const Bytes& document) {
    p.send(app_req(3).with(3, app_root(document)).with(2, std::uint64_t{1}));
    if (const auto refused = answer_on(d, true)) ADD_FAILURE() << "approve: " << *refused;
    const Record r = p.next();
    EXPECT_EQ(app_status(r), 0u) << app_message(r);
    const auto shown = r.record(2);
    if (!shown) {
        ADD_FAILURE() << "nothing was approved";
        return {};
    }
    EXPECT_EQ((*shown)->uint(2).value_or(0), 1u) << "approved with change";
    return app_bytes(**shown, 3);
}

}  // namespace apps_devices

}  // namespace
