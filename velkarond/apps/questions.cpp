/*
 * Carries a program's question to the user and the answer back to the waiting coroutine. Apps::ask
 * puts the question in a shared list with the sending end of a channel and waits on the receiving
 * end; questions shows the list to the control client, and answer checks the user's choice, takes
 * the entry out and sends the result. The list and its counter are touched only under
 * questions_mutex, while sending and hub.bump happen after it is released.
 */
#include "velkarond/apps/questions.hpp"

#include <algorithm>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::apps {

namespace questions_cpp {

namespace table = velkaron_interface::table;

// The caller must hold questions_mutex. An entry goes once its sender is used up or its receiver
// is closed.
void drop_unwaited(Questions& q) {
    std::erase_if(q.list, [](const Question& each) { return !each.waited_for(); });
}

// Withdraws the question when the asking request ends, however it ends.
class Asked {
  public:
    // Made only after the question is in the list, and outside questions_mutex, since run takes
    // that mutex itself.
    Asked(Apps& apps, daemon::Daemon& hub, std::uint64_t number) : apps_(apps), hub_(hub), number_(number) {}
    Asked(const Asked&) = delete;
    Asked& operator=(const Asked&) = delete;
    ~Asked() { run(); }
    void run() {
        // run is called by hand at the end of ask and again by the destructor; the flag turns the
        // second call into nothing.
        if (done_) return;
        done_ = true;
        bool removed = false;
        {
            auto held = lock(apps_.questions_mutex);
            // After an answer the entry is already gone, so nothing is erased and no further bump
            // follows. Only a question that is still listed, as when the coroutine is destroyed
            // while waiting, is withdrawn here.
            removed = std::erase_if(apps_.questions.list, [&](const Question& q) { return q.number == number_; }) > 0;
        }
        if (removed) hub_.bump();
    }

  private:
    Apps& apps_;
    daemon::Daemon& hub_;
    std::uint64_t number_;
    bool done_ = false;
};

// Covers the four roles a program may ask to share; 0 and anything above 3 read as "reader". The
// answer side accepts only reader and writer.
std::string role_text(std::uint64_t role) {
    switch (role) {
        case 1: return "writer";
        case 2: return "admin";
        case 3: return "owner";
        default: return "reader";
    }
}

}  // namespace questions_cpp

asio::awaitable<Said> Apps::ask(daemon::Daemon& hub, const std::string& program, const std::string& name,
                                const std::string& what, const Asks& asks) {
    // One slot is enough: answer takes the sender out together with the list entry, so a question
    // gets one answer at most.
    auto [sender, receiver] = velkaron_platform::channel::bounded<Said>(1);
    std::uint64_t number = 0;
    {
        auto held = lock(questions_mutex);
        number = questions.next++;
        questions_cpp::drop_unwaited(questions);
        questions.list.push_back(Question{std::move(sender), program, name, what, asks, number});
    }
    questions_cpp::Asked guard(*this, hub, number);
    hub.bump();
    auto said = co_await receiver.recv();
    hub.bump();
    guard.run();
    // A channel that closes without an answer gives a default Said, whose yes is false, so the
    // program sees a refusal.
    co_return said ? std::move(*said) : Said{};
}

std::vector<velkaron_interface::table::AppQuestion> questions(daemon::Daemon& hub) {
    namespace table = velkaron_interface::table;
    std::vector<table::AppQuestion> out;
    auto held = lock(hub.apps->questions_mutex);
    // Clears out questions nobody waits for before listing, so the user is not shown one whose
    // answer would reach no one.
    questions_cpp::drop_unwaited(hub.apps->questions);
    for (const auto& q : hub.apps->questions.list) {
        table::AppQuestion row;
        switch (q.asks.kind) {
            case Asks::Kind::pick: row.asks = "space"; break;
            case Asks::Kind::new_space: row.asks = "new-space"; break;
            case Asks::Kind::share: row.asks = "share"; break;
        }
        row.id = q.number;
        row.name = q.name;
        row.program = q.program;
        if (q.asks.kind == Asks::Kind::share) row.role = questions_cpp::role_text(q.asks.role);
        row.what = q.what;
        if (q.asks.kind == Asks::Kind::pick) {
            std::vector<table::AppSpace> spaces;
            for (const auto& [id, name] : q.asks.spaces) {
                table::AppSpace s;
                s.name = name;
                s.space = id;
                spaces.push_back(std::move(s));
            }
            row.spaces = std::move(spaces);
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::expected<void, Error> answer(daemon::Daemon& hub, const velkaron_interface::table::AppAnswerArgs& args) {
    if (!args.id) return std::unexpected(Error("missing argument id"));
    std::optional<std::uint64_t> role;
    if (args.role) {
        if (*args.role == "reader") {
            role = 0;
        } else if (*args.role == "writer") {
            role = 1;
        } else {
            return std::unexpected(Error("a role is reader or writer, not " + *args.role));
        }
    }
    std::optional<Id> space;
    if (args.space) {
        if (const auto* bytes = std::get_if<Bytes>(&args.space->v)) {
            // The size is checked before the copy below, which writes into a fixed array of 32
            // bytes.
            if (bytes->size() != 32) return std::unexpected(Error("a space is its 32-byte id"));
            space.emplace();
            std::ranges::copy(*bytes, space->begin());
        } else {
            space = core::hex32(std::get<std::string>(args.space->v));
            if (!space) return std::unexpected(Error("a space is its id, in hex"));
        }
    }
    // A missing yes counts as no. A no skips the checks on people and space further down, so it
    // needs neither.
    const bool yes = args.yes.value_or(false);
    std::vector<std::string> people;
    if (args.people)
        for (const auto& p : *args.people) people.push_back(p.held());
    std::optional<velkaron_platform::channel::Sender<Said>> channel;
    // people is copied, not moved, because the share check below still reads it.
    Said said{yes, people, std::nullopt, role};
    {
        auto held = lock(hub.apps->questions_mutex);
        auto& list = hub.apps->questions.list;
        auto it = std::ranges::find_if(list, [&](const Question& q) { return q.number == *args.id; });
        // The error returns in this block leave the entry in the list, so the user can correct the
        // answer and send it again under the same number.
        if (it == list.end()) return std::unexpected(Error("no question " + std::to_string(*args.id) + " is waiting"));
        if (it->asks.kind == Asks::Kind::share && yes && people.empty())
            return std::unexpected(Error("say whom to share it with"));
        if (it->asks.kind == Asks::Kind::pick && yes) {
            const auto& listed = it->asks.spaces;
            if (space) {
                if (std::ranges::find_if(listed, [&](const auto& s) { return s.first == *space; }) == listed.end())
                    return std::unexpected(Error("that space is not one this question lists"));
                said.space = space;
            } else if (listed.size() == 1) {
                // With one space listed, a plain yes is enough to pick it; with two or more, or
                // none, the user has to name one.
                said.space = listed.front().first;
            } else {
                return std::unexpected(Error("say which space, of those listed"));
            }
        }
        channel = std::move(it->answer);
        list.erase(it);
    }
    // The asker may have stopped waiting since the entry was taken out, so a failed send is
    // ignored.
    if (channel) (void)channel->try_send(std::move(said));
    hub.bump();
    return {};
}

}  // namespace velkarond::apps
