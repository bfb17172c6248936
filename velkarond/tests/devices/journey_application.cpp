// An application: a program on Ada's desk says hello on the application
// socket, the user lets it make a space through the control socket, it
// writes there; the space reaches Ada's laptop, where the same program,
// approved there too, reads it and writes back. Another program on the
// desk sees none of it.

#include <cstdio>
#include <sstream>

#include "encoding/text.hpp"
#include "encoding/unhex.hpp"
#include "platform/runtime.hpp"
#include "velkarond/tests/apps_client.hpp"
#include "velkarond/tests/devices/bed.hpp"

namespace {

using namespace testbed;

using JourneyApplication = Bed;

fs::path app_socket(const Device& d) { return velkarond::paths::Paths::inside(d.home()).app_socket(); }

// The user's yes to the question the device asks last, once it asks one
// of that kind; empty, or what went wrong.
std::string say_yes(const Device& d, const std::string& asks) {
    std::optional<table::AppQuestion> q;
    const bool asked = wait_for(
        [&] {
            auto r = d.ask<table::AppQuestionsReply>(table::AppQuestionsArgs{});
            if (r && !r->questions.empty() && r->questions.back().asks == asks) q = r->questions.back();
            return q.has_value();
        },
        DEADLINE, 20ms);
    if (!asked) return "no question of " + asks + " was asked";
    table::AppAnswerArgs a;
    a.id = q->id;
    a.yes = true;
    auto r = d.ask<table::Done>(a);
    return r ? std::string() : "the answer was refused: " + r.error().text;
}

// The titles of the notes the program lists in the space.
std::set<std::string> titles(apps_client::Program& p, const Bytes& space) {
    std::set<std::string> out;
    const Record r = p.ask(app_req(7).with(1, space));
    for (const Value& node : app_list(r, 2)) {
        const Record* n = node.as_record();
        const Value* title = n ? app_node_field(*n, 1) : nullptr;
        if (title && title->as_text()) out.insert(std::string(*title->as_text()));
    }
    return out;
}

Record note(const std::string& title) {
    return app_req(8).with(2, Value::list({app_create(Record().with(1, title))}));
}

// A copy of the small test program at a path of its own: another program
// to the daemon. It sends each message and prints each reply in hex.
class OtherProgram {
  public:
    explicit OtherProgram(const fs::path& dir) : path_(dir / "other" / "notes") {
        fs::create_directories(path_.parent_path());
        fs::copy_file(daemon_program().parent_path() / "velkarond_app_program", path_,
                      fs::copy_options::overwrite_existing);
    }
    // Its replies; none when it did not end well.
    std::optional<std::vector<Record>> run(const fs::path& socket, const std::vector<Record>& messages) const {
        std::string command = path_.string() + " " + socket.string();
        for (const auto& m : messages) command += " " + velkaron_encoding::text::hex(m.encode());
        FILE* out = ::popen(command.c_str(), "r");
        if (out == nullptr) return std::nullopt;
        std::string text;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
        if (::pclose(out) != 0) return std::nullopt;
        std::vector<Record> replies;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            Bytes bytes(line.size() / 2);
            if (!velkaron_encoding::text::unhex(line, bytes)) return std::nullopt;
            auto r = Record::decode(bytes);
            if (!r) return std::nullopt;
            replies.push_back(std::move(*r));
        }
        return replies;
    }

  private:
    fs::path path_;
};

TEST_F(JourneyApplication, AnApprovedProgramsSpaceReachesTheOtherDeviceAndNoOtherProgram) {
    const Two two = desk_and_laptop();
    ASSERT_FALSE(HasFailure());
    Device& desk = two.desk;
    Device& laptop = two.laptop;
    velkaron_platform::runtime::Runtime clients{2, "journey-apps"};
    const Bytes doc = app_document();

    // On the desk: hello, a new space once the user says yes, a note in it.
    apps_client::Program on_desk(clients.handle(), app_socket(desk));
    ASSERT_EQ(app_status(on_desk.hello({doc})), 0u);
    on_desk.send(app_req(4).with(1, app_root(doc)).with(2, std::string("Trip")));
    ASSERT_EQ(say_yes(desk, "new-space"), "");
    const Record made = on_desk.next();
    ASSERT_EQ(app_status(made), 0u) << app_message(made);
    const Bytes trip = app_bytes(made, 2);
    ASSERT_FALSE(trip.empty());
    const Record wrote = on_desk.ask(note("plans").with(1, trip));
    ASSERT_EQ(app_status(wrote), 0u) << app_message(wrote);
    EXPECT_EQ(titles(on_desk, trip), std::set<std::string>{"plans"});

    // The laptop comes to hold everything the desk holds, the space too.
    std::vector<Heads> heads{Heads(desk), Heads(laptop)};
    std::string shown;
    ASSERT_TRUE(eventually([&] { return heads_agree(heads, &shown); })) << shown;

    // There the program asks for the space with change, and is given it.
    apps_client::Program on_laptop(clients.handle(), app_socket(laptop));
    ASSERT_EQ(app_status(on_laptop.hello({doc})), 0u);
    on_laptop.send(app_req(3).with(3, app_root(doc)).with(2, std::uint64_t{1}));
    ASSERT_EQ(say_yes(laptop, "space"), "");
    const Record approved = on_laptop.next();
    ASSERT_EQ(app_status(approved), 0u) << app_message(approved);
    const auto given = approved.record(2);
    ASSERT_TRUE(given);
    const Bytes there = app_bytes(**given, 3);
    EXPECT_EQ(titles(on_laptop, there), std::set<std::string>{"plans"});
    const Record added = on_laptop.ask(note("packing").with(1, there));
    ASSERT_EQ(app_status(added), 0u) << app_message(added);
    const std::set<std::string> both{"packing", "plans"};
    EXPECT_TRUE(eventually([&] { return titles(on_desk, trip) == both; }));

    // Another program on the desk, the same document in its hello, sees
    // no space, and the first program's handle is nothing to it.
    const OtherProgram other(lab.scratch());
    const auto replies = other.run(app_socket(desk), {apps_client::hello_request({doc}, "Jotter"), app_req(5),
                                                      app_req(7).with(1, trip)});
    ASSERT_TRUE(replies) << "the other program did not end well";
    ASSERT_EQ(replies->size(), 3u);
    EXPECT_EQ(app_status(replies->at(0)), 0u) << app_message(replies->at(0));
    EXPECT_EQ(app_status(replies->at(1)), 0u) << app_message(replies->at(1));
    EXPECT_TRUE(app_list(replies->at(1), 2).empty()) << "the other program was shown a space";
    EXPECT_NE(app_status(replies->at(2)), 0u) << "the other program read the first one's space";
    EXPECT_TRUE(app_list(replies->at(2), 2).empty());
}

}  // namespace
