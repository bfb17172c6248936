// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/groups/saying.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "velkarond/contacts/attachments.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/groups/calls.hpp"
#include "velkarond/groups/conversation.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::groups {

namespace rel = velkaron_space::relationship;

// Runs in three stages: the checks that can fail cheaply, then the storing of the files, then the
// write. The hub and the arguments are taken by value because the coroutine suspends while files
// are encoded and must own what it uses afterwards. The returned message is built from the entries
// just written, not read back from the space.
asio::awaitable<Result<rel::Message>> say(std::shared_ptr<daemon::Daemon> hub, SayArgs args) {
    using Out = Result<rel::Message>;
    const auto g = joined_ref(*hub, args.group);
    if (!g) co_return Out(std::unexpected(g.error()));
    if (auto may = may_write_in(*hub, *g); !may) co_return Out(std::unexpected(may.error()));
    use_members(*hub, g->id);
    std::optional<rel::NodeId> reply_to;
    if (args.reply_to) {
        // Resolved before any file is encoded, so a reply to a message that cannot be found ends
        // the call with nothing stored.
        const auto earlier = message_in(*hub, g->id, *args.reply_to);
        if (!earlier) co_return Out(std::unexpected(earlier.error()));
        reply_to = earlier->id;
    }
    auto attachments = co_await contacts::encode_attachments(hub, g->id, std::move(args.attach));
    if (!attachments) co_return Out(std::unexpected(attachments.error()));
    std::vector<core::SpaceOp> ops;
    Key32 me{};
    {
        // The space is looked up only now, after the suspension, since the group may have changed
        // while files were encoded. The block ends the hold on the core before write_and_push is
        // called on the hub.
        auto core = hub->core();
        const Space* space = full_space(*core, g->id);
        const auto conversation = space ? rel::conversation(*space) : std::nullopt;
        if (!conversation) co_return Out(std::unexpected(Error("that group is not open yet")));
        if (auto mine = me_of(*core)) me = *mine;
        // Text and attachments are passed here without a move because written_message takes them
        // over further down. The file ops are appended behind this one, and that order must stay:
        // the message is later taken from the front.
        ops.push_back(rel::create_with(*conversation, args.text, reply_to, *attachments));
        auto files = rel::shared_files(*attachments, velkaron_space::state::ROOT);
        std::ranges::move(files, std::back_inserter(ops));
    }
    const auto wrote = hub->write_and_push(g->id, std::move(ops));
    if (!wrote) co_return Out(std::unexpected(wrote.error()));
    // Checked before front() is called below, which is undefined on an empty list.
    if (wrote->empty()) co_return Out(std::unexpected(Error("that group is not open yet")));
    // The message is the first op of the first entry written.
    auto written =
        contacts::written_message(wrote->front(), me, std::move(args.text), reply_to, std::move(*attachments));
    auto core = hub->core();
    co_return contacts::as_said(full_space(*core, g->id), std::move(written));
}

// With present A, B, C, D, in touch B, C, D and author C, the copy keeps B, C, D and the stable
// partition gives C, B, D. An author who is not present or not in touch is not added.
std::vector<Key32> to_try(std::span<const Key32> present, const std::set<Key32>& in_touch, const Key32& author) {
    std::vector<Key32> kept;
    std::ranges::copy_if(present, std::back_inserter(kept), [&](const Key32& k) { return in_touch.contains(k); });
    std::ranges::stable_partition(kept, [&](const Key32& k) { return k == author; });
    return kept;
}

asio::awaitable<Result<contacts::Saved>> save_attachment(std::shared_ptr<daemon::Daemon> hub, Ref group, Ref id,
                                                         std::uint64_t index, std::string to) {
    using Out = Result<contacts::Saved>;
    const auto g = find_among(*hub, group, false);
    if (!g) co_return Out(std::unexpected(g.error()));
    const auto message = message_in(*hub, g->id, id);
    if (!message) co_return Out(std::unexpected(message.error()));
    const auto blob = contacts::attachment_blob(*message, index);
    if (!blob) co_return Out(std::unexpected(blob.error()));
    std::vector<Key32> present;
    {
        auto core = hub->core();
        if (const Space* space = core::open_in(core->holders, g->id)) present = space->present();
    }
    // With no session manager the set is empty, to_try returns nothing, and the default source is
    // the one attempt left.
    const auto in_touch = hub->sessions ? hub->sessions->people_in_touch() : std::set<Key32>{};
    std::vector<std::optional<Key32>> attempts;
    for (const auto& k : to_try(present, in_touch, message->author)) attempts.emplace_back(k);
    // The empty entry stands for the default source and goes last. It also means the list is never
    // empty, so last is set whenever the loop runs out.
    attempts.emplace_back(std::nullopt);
    std::optional<Error> last;
    for (const auto& who : attempts) {
        auto saved = co_await contacts::save_from(hub, *blob, who, to);
        // Two levels of failure: an outer error ends the whole save, while an inner one concerns
        // this source alone and is kept in case no later source succeeds.
        if (!saved) co_return Out(std::unexpected(saved.error()));
        if (*saved) co_return contacts::Saved{std::move(to), **saved};
        last = saved->error();
    }
    co_return Out(std::unexpected(*last));
}

}  // namespace velkarond::groups
