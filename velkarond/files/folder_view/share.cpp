// Sharing items of the folder view with a contact or a group: copied into
// their shared folder, or, with a text, sent as attachments of one
// message (always blobs) and put in the folder beside it.

#include "space/relationship.hpp"
#include "velkarond/contacts/media_type.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/files/committing.hpp"
#include "velkarond/files/blocking.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/groups/conversation.hpp"
#include "velkarond/groups/refs.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::onefolder {

namespace relationship = velkaron_space::relationship;

// Called after each attachment that share stores, at a moment when no message names it yet. Left
// empty, it is skipped.
std::function<void()> shared_unnamed;

// Finds the target folder, resolves the items, and then takes one of two ways. Without a text the
// items are copied in one after another; with a text the files are stored as blobs, and one
// message is written together with their entries. The flag in the result says whether a message
// was sent.
asio::awaitable<Result<Shared>> share(std::shared_ptr<Hub> hub, std::optional<std::string> who,
                                      std::optional<std::string> group, std::vector<std::string> paths,
                                      std::optional<std::string> text) {
    if (who && group) co_return std::unexpected(Error("share with a contact or a group, not both"));
    if (!who && !group) co_return std::unexpected(Error("name whom to share with: a contact or a group"));
    Id32 target{};
    bool to_group = false;
    if (group) {
        auto joined = groups::joined(*hub, *group);
        if (!joined) co_return std::unexpected(joined.error());
        target = joined->id;
        to_group = true;
    } else {
        // A plain who is tried both as a contact and as a group. If both match, the call stops and
        // asks, since picking one could send the items to the wrong people.
        auto found = contacts::find(*hub, *who);
        auto as_group = groups::joined(*hub, *who);
        if (found && as_group) {
            co_return std::unexpected(Error(std::string(velkaron_interface::shown(*who)) +
                                            " is both a contact and a group: say which, with --group for the group, "
                                            "or by the contact's id"));
        }
        if (as_group) {
            target = as_group->id;
            to_group = true;
        } else {
            // With no match at all, the error of the contact lookup is the one reported.
            if (!found) co_return std::unexpected(found.error());
            auto contact = contacts::listed(*hub, *who);
            if (!contact) co_return std::unexpected(contact.error());
            target = contact->relationship;
        }
    }
    std::optional<Shown> folder;
    // The target must be in the same list the folder view shows. This also gives the name and path
    // for the answer; a group that relationships leaves out cannot be shared with.
    for (auto& s : relationships(*hub)) {
        if (s.space == target) {
            folder = std::move(s);
            break;
        }
    }
    if (!folder) co_return std::unexpected(Error("that folder is not listed"));
    // A group is written as its other writers write: not by a reader, and
    // with its members marked in use so that what is written reaches them.
    if (to_group) {
        if (auto ready = groups::ready_to_write(*hub, target); !ready) co_return std::unexpected(ready.error());
    }
    if (paths.empty()) co_return std::unexpected(Error("name something to share"));
    // The whole list of paths is resolved first, so a mistyped one ends the call before an item is
    // copied or stored.
    std::vector<std::pair<At, std::string>> items;
    for (const auto& p : paths) {
        auto at = resolve(*hub, p);
        if (!at) co_return std::unexpected(at.error());
        // An empty path resolves to the top of your own files and is refused here, which also
        // ensures that components has a last element below. The root of a shared folder is allowed
        // and is copied under its shown name.
        if (at->place.category() || (at->place.mine() && at->is_root())) {
            co_return std::unexpected(Error(p + " cannot be shared"));
        }
        auto components = parts(p);
        items.emplace_back(std::move(*at), std::move(components.back()));
    }
    const At top{Place{Place::Shared{*folder}}, folder->space, {}, std::nullopt, kind::FOLDER};
    const std::string trimmed(text ? trim(*text) : std::string_view{});
    // Text of spaces alone counts as no text. These copies are separate writes: if the third
    // fails, the first two stay in the folder.
    if (trimmed.empty()) {
        for (auto& [at, name] : items) {
            if (auto copied = co_await copy_into(hub, at, name, top); !copied) co_return std::unexpected(copied.error());
        }
        co_return Shared{false, folder->path()};
    }
    auto sec = secret(*hub, folder->space);
    if (!sec) co_return std::unexpected(sec.error());
    std::vector<relationship::Attachment> attachments;
    // Held from the first stored attachment until the message naming them is written.
    auto naming = std::make_shared<cleanup::Naming>();
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto& [at, name] = items[i];
        // Folders and links cannot be attachments, so they are copied into the shared folder at
        // once, before the message is written. The shared naming goes along, so the hold covers
        // their objects until share ends.
        if (at.kind != kind::FILE) {
            if (auto copied = co_await copy_into(hub, at, name, top, naming); !copied) {
                co_return std::unexpected(copied.error());
            }
            continue;
        }
        // Picked by the same rule as in save: the last version, or exactly the one the conflict
        // value names. It is copied out because core is released before the wait.
        std::optional<Content> content;
        {
            auto core = hub->core();
            const auto held = core->holders.find(at.space);
            if (held == core->holders.end() || !held->second.space) {
                co_return std::unexpected(Error("that space is not open yet"));
            }
            const auto values = view_of(*core, held->second).content(at.node);
            const velkaron_space::files::Version* current = values.empty() ? nullptr : &values.back();
            if (at.value) {
                current = nullptr;
                for (const auto& v : values) {
                    if (v.entry == *at.value) current = &v;
                }
            }
            if (current) content = current->content;
        }
        if (!content) co_return std::unexpected(Error(paths[i] + " has nothing in it to share"));
        // Runs in the blocking task. The hold is taken before the first object is stored and is
        // found in place for the later ones, so one hold spans all the attachments. The final true
        // asks transfer for a blob even where write_tree would accept the content as it is.
        auto sending = [hub, c = std::move(*content), whose = Source::of(at.place), s = *sec, naming] {
            if (!naming->holds()) *naming = cleanup::naming();
            auto stored = transfer(hub, c, whose, s, true);
            if (stored && shared_unnamed) shared_unnamed();
            return stored;
        };
        auto sent = co_await blocking(*hub, std::move(sending));
        if (!sent) co_return std::unexpected(sent.error());
        // An attachment is recorded by its blob reference, so content that came back in another
        // form cannot be sent.
        if (!sent->as_blob()) co_return std::unexpected(Error(paths[i] + " could not be stored to send"));
        attachments.push_back({name, contacts::media_type(name), sent->as_blob()->to_record()});
    }
    sec->clear();
    // Collects the message and the file entries beside it, so that both go out in the single write
    // at the end.
    std::vector<velkaron_space::entry::SpaceOp> ops;
    {
        auto core = hub->core();
        auto holder = open(*core, folder->space);
        if (!holder) co_return std::unexpected(holder.error());
        const auto conversation = relationship::conversation(*(*holder)->space);
        if (!conversation) co_return std::unexpected(Error("that space is not open yet"));
        ops.push_back(relationship::create_with(*conversation, trimmed, std::nullopt, attachments));
    }
    // The files beside the message, with the current time.
    const auto now = core::now_ms();
    // Each entry is taken apart into its record to set the time and then built again. One whose
    // field 4 is absent or not a record goes in unchanged.
    for (const auto& op : relationship::shared_files(attachments, velkaron_space::state::ROOT)) {
        auto record = op.record();
        if (auto* fields = record.get_mut(4); fields && fields->as_record()) fields->as_record()->insert(3, now);
        ops.push_back(velkaron_space::entry::SpaceOp::from_record(std::move(record)));
    }
    // naming is still alive here, so the hold on the stored objects lasts until this write has
    // named them.
    auto written = hub->write_and_push(folder->space, std::move(ops));
    if (!written) co_return std::unexpected(written.error());
    co_return Shared{true, folder->path()};
}

}  // namespace velkarond::onefolder
