// Listing a space's blobs and choosing what is wanted of them.

#include "velkarond/fetch/wanted.hpp"

#include <algorithm>

#include "encoding/text.hpp"
#include "space/files.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/media_type.hpp"
#include "velkarond/fetch/progress.hpp"
#include "velkarond/files/refs.hpp"

namespace velkarond::fetch {

namespace {

namespace files = velkaron_space::files;
using IdSet = std::unordered_set<sched::Key32, sched::KeyHash>;

// "(not shown)/" and the first 8 bytes of the id in hexadecimal.
std::string unshown_path(const sched::Key32& id) {
    // Eight bytes give 16 digits, so the path stays short while blobs of different ids are very
    // unlikely to share one. The path is a label: the loops here tell blobs apart by their full
    // id.
    return std::string(NOT_SHOWN) + "/" + velkaron_encoding::text::hex(std::span<const std::uint8_t>(id.data(), 8));
}

}  // namespace

std::string hex8(const sched::Key32& id) {
    return velkaron_encoding::text::hex(std::span<const std::uint8_t>(id.data(), 4));
}

bool is_unshown(std::string_view path) { return path.size() >= NOT_SHOWN.size() && path.starts_with(NOT_SHOWN); }

bool is_image(std::string_view path) {
    const auto type = contacts::media_type(path);
    // The slash is part of the test, so a type has to be in the image family itself and not merely
    // begin with those letters.
    return type.size() >= 6 && type.starts_with("image/");
}

bool in_pins(std::string_view path, const std::vector<std::string>& pins) {
    return std::ranges::any_of(pins, [&](const std::string& pin) {
        // The size test comes first, so the index is in range. Asking for the slash keeps siblings
        // out: the pin "a/b" takes "a/b" and "a/b/c" but not "a/bc". An empty pin does not match
        // an ordinary path such as "a/b", because its first character is no slash.
        return path == pin || (path.size() > pin.size() && path.starts_with(pin) && path[pin.size()] == '/');
    });
}

bool in_pins_or_small_image(const std::string& path, const BlobRef& blob, const std::vector<std::string>& pins) {
    return in_pins(path, pins) || (is_image(path) && blob.size <= SMALL_IMAGE);
}

std::vector<File> current_blobs(const velkaron_space::space::Space& space) {
    const files::Files view(space);
    std::vector<File> out;
    // Folders still to be read, each with its path from the root. The root has an empty path, so
    // top-level names get no leading slash.
    std::vector<std::pair<files::NodeId, std::string>> stack{{velkaron_space::state::ROOT, std::string()}};
    while (!stack.empty()) {
        // The pair is moved out before the pop, because the pushes below may reallocate the stack
        // and would leave a reference into it dangling.
        auto [folder, prefix] = std::move(stack.back());
        stack.pop_back();
        for (const auto& entry : view.list(folder)) {
            std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
            if (entry.kind == files::code::FOLDER) {
                stack.emplace_back(entry.id, std::move(path));
                continue;
            }
            if (entry.kind != files::code::FILE || entry.conflict) continue;
            // Concurrent edits leave several versions under one path. Each one that is a blob gets
            // its own pair, so the same path can occur more than once in the list.
            for (const auto& version : view.content(entry.id)) {
                const auto* ref = version.content ? version.content->as_blob() : nullptr;
                if (!ref) continue;
                // A reference this store could never read is no file to fetch.
                auto blob = velkaron_blob::reference::from_space(*ref);
                if (blob) out.emplace_back(path, std::move(*blob));
            }
        }
    }
    return out;
}

std::vector<BlobRef> state_blobs(const velkaron_space::space::Space& space, const NodeSet* only) {
    cleanup::BlobRefs refs;
    const auto& state = space.state();
    const auto look = [&](const velkaron_space::state::NodeId& id, const velkaron_space::state::Node& node) {
        // A node that is no longer visible names nothing current, so a blob named by hidden nodes
        // alone is left out.
        if (!state.is_visible(id)) return;
        for (const auto& [field, values] : node.fields) {
            // A field can hold several concurrent values, and the blobs of all of them are wanted,
            // not just those of one winner.
            for (const auto& v : values) {
                if (v.value) cleanup::refs_in(*v.value, refs);
            }
        }
    };
    if (only) {
        for (const auto& id : *only) {
            // The caller's set may hold ids this state has no node for; they are passed over.
            if (const auto* node = state.node(id)) look(id, *node);
        }
    } else {
        for (const auto& [id, node] : state.nodes()) look(id, node);
    }
    std::vector<BlobRef> out;
    IdSet seen;
    for (const auto& r : refs.list()) {
        // Several nodes may name the same blob; the first reference found for an id stands for it.
        if (seen.insert(r.id).second) out.push_back(r);
    }
    // The nodes come in no fixed order; sorting makes every listing alike.
    std::ranges::sort(out, {}, &BlobRef::id);
    return out;
}

std::vector<BlobRef> current_refs(const velkaron_space::space::Space& space) {
    std::vector<BlobRef> out;
    IdSet ids;
    for (auto& [_, blob] : current_blobs(space)) {
        ids.insert(blob.id);
        out.push_back(std::move(blob));
    }
    for (auto& blob : state_blobs(space)) {
        // The tree's blobs also turn up among the state's, so the ids gathered above keep them
        // from being listed twice. What is added here is named by the state but by no file of the
        // tree.
        if (!ids.contains(blob.id)) out.push_back(std::move(blob));
    }
    return out;
}

std::vector<velkaron_space::relationship::Message> attached_messages(const velkaron_space::space::Space& space,
                                                                     const NodeSet* only) {
    namespace rel = velkaron_space::relationship;
    if (!only) return rel::messages_with_attachments(space);
    std::vector<std::pair<rel::Place, rel::Message>> placed;
    for (const auto& id : *only) {
        auto message = rel::message(space, id);
        // A node that is no message, or a message without attachments, gives nothing, as in the
        // listing of the whole space.
        if (!message || message->attachments.empty()) continue;
        // The place is kept beside the message because the set's own order says nothing about the
        // conversation; the sort below needs it.
        if (auto place = rel::message_place(space, id)) placed.emplace_back(std::move(*place), std::move(*message));
    }
    // Every node's place is its own, so the order is the conversation's.
    std::ranges::sort(placed, {}, [](const auto& p) -> const rel::Place& { return p.first; });
    std::vector<rel::Message> out;
    out.reserve(placed.size());
    for (auto& [_, m] : placed) out.push_back(std::move(m));
    return out;
}

std::vector<File> wanted(const velkaron_space::space::Space& space, const std::vector<File>& files, bool on_demand,
                         const Keep& keep, const NodeSet* only) {
    std::vector<File> out;
    // On demand the state's other blobs are not looked at: they have no path a user could have
    // pinned, so `keep` is asked about the given files alone.
    if (on_demand) {
        for (const auto& f : files) {
            if (keep(f.first, f.second)) out.push_back(f);
        }
        return out;
    }
    IdSet ids;
    for (const auto& f : files) ids.insert(f.second.id);
    out = files;
    for (auto& blob : state_blobs(space, only)) {
        // The ids come from the files, so a blob that already has a real path does not come back
        // under a made-up one. Repeats within `files` stay; drop_repeats takes them out later
        // across whole sets.
        if (!ids.contains(blob.id)) out.emplace_back(unshown_path(blob.id), std::move(blob));
    }
    return out;
}

std::vector<File> wanted_of_contact(const velkaron_space::space::Space& space, const std::string& prefix,
                                    bool on_demand, const Keep& keep, const NodeSet* only) {
    std::vector<File> files;
    // The prefix goes on before `keep` is asked, so pins for a contact's files have to be written
    // with it too.
    for (auto& [path, blob] : current_blobs(space)) files.emplace_back(prefix + "/" + path, std::move(blob));
    for (const auto& message : attached_messages(space, only)) {
        for (const auto& attachment : message.attachments) {
            auto blob = BlobRef::from_record(attachment.content);
            // An attachment whose record does not read as a blob reference is skipped, and the
            // message's others are still taken.
            if (blob) files.emplace_back(prefix + "/" + attachment.name, std::move(*blob));
        }
    }
    return wanted(space, files, on_demand, keep, only);
}

std::vector<GroupFile> wanted_of_group(const velkaron_space::space::Space& group, const std::string& folder,
                                       const std::optional<sched::Key32>& own, const MemberTest& member,
                                       bool on_demand, const PathTest& pins, const NodeSet* only) {
    // The first person present who passes the member test. It stays empty when nobody does, and
    // then files without a member as author carry no source.
    std::optional<sched::Key32> fallback;
    for (const auto& person : group.present()) {
        if (member(person)) {
            fallback = person;
            break;
        }
    }
    std::vector<GroupFile> out;
    IdSet attached;
    for (const auto& message : attached_messages(group, only)) {
        const auto source = member(message.author) ? std::optional<sched::Key32>(message.author) : fallback;
        for (const auto& attachment : message.attachments) {
            auto blob = BlobRef::from_record(attachment.content);
            if (!blob) continue;
            std::string path = folder + "/" + attachment.name;
            // Noted before the two tests below. Otherwise a blob attached to an own message would
            // be skipped here and then come back under "(not shown)" from the state's list.
            attached.insert(blob->id);
            // On demand a 2 MiB picture passes without a pin, while a picture of 16,777,217 bytes,
            // one over the limit, needs one.
            if (on_demand && !pins(path) && !(is_image(path) && blob->size <= SMALL_IMAGE)) continue;
            if (own && *own == message.author) continue;
            out.push_back(GroupFile{source, std::move(path), std::move(*blob)});
        }
    }
    if (!on_demand) {
        for (auto& blob : state_blobs(group, only)) {
            // The members of a braced list are set from left to right, so the path is made from
            // the id before the blob is moved away. These blobs have no author to ask, hence the
            // fallback.
            if (!attached.contains(blob.id)) out.push_back(GroupFile{fallback, unshown_path(blob.id), std::move(blob)});
        }
    }
    return out;
}

void drop_repeats(std::vector<FetchSet>& sets) {
    IdSet seen;
    for (auto& set : sets) {
        // `seen` is shared by all sets and captured by reference, so it survives any copy of the
        // predicate. The order of the sets therefore decides who keeps a blob: with A holding x, y
        // and B holding y, z, B is left with z. A set can end up empty but is not removed.
        std::erase_if(set.files, [&](const File& f) { return !seen.insert(f.second.id).second; });
    }
}

std::uint64_t bytes_of(const std::vector<FetchSet>& sets, const Completed& completed) {
    std::uint64_t total = 0;
    for (const auto& set : sets) {
        for (const auto& [_, blob] : set.files) {
            // A blob listed twice counts twice, so run drop_repeats first when the sum should be
            // the bytes to fetch. Sizes come from references written by others, so the sum has to
            // stop at the maximum instead of wrapping.
            if (!completed.contains(blob.id)) total = plus(total, blob.size);
        }
    }
    return total;
}

std::uint64_t bytes_wanted(const std::vector<FetchSet>& sets) {
    std::uint64_t total = 0;
    for (const auto& set : sets) {
        for (const auto& [_, blob] : set.files) total = plus(total, blob.size);
    }
    return total;
}

}  // namespace velkarond::fetch
