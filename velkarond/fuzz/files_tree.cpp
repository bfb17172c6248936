// A files space's state decoded from arbitrary bytes, walked as the folder
// view walks paths: every listed entry whose shown name is one path
// component is reached by that name from its folder, and the own top level
// shown beside categories names nothing twice and no category.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "space/files.hpp"
#include "space/space.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"

namespace {

namespace files_tree {

using namespace velkaron_space;

// Turns the input into a record, the record into a state, and the state into a successor space
// signed by one long-lived writer, whose file view is then checked. Input refused at any of these
// stages ends the run quietly. The check compares two routes to the same entry, the folder listing
// and the walk by name, and then tests the names shown at the top level.
struct Writer {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    // Members are initialised in declaration order, so device must stay above created, which is
    // made from it.
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
};

const Writer& writer() {
    static const Writer w;
    return w;
}

void check(const files::Files& view) {
    namespace onefolder = velkarond::onefolder;
    std::vector<files::NodeId> folders{state::ROOT};
    // The list grows inside the loop, so it is walked by index: push_back would invalidate
    // iterators. The cap of 256 also ends the walk if folders list each other in a circle.
    for (std::size_t i = 0; i < folders.size() && i < 256; ++i) {
        for (const auto& e : view.list(folders[i])) {
            const auto components = onefolder::parts(e.name);
            if (components.size() != 1 || components[0] != e.name) continue;
            const auto reached = onefolder::walk(view, folders[i], components);
            // Two entries of one folder sharing a shown name would abort here, because the walk
            // can reach only one of them.
            if (!reached || reached->node != e.id || reached->value != e.conflict || reached->kind != e.kind) {
                std::abort();
            }
            if (e.kind == files::code::FOLDER && !e.conflict) folders.push_back(e.id);
        }
    }
    const auto top = view.list(state::ROOT);
    std::vector<std::string> categories;
    // Taking up to three real top-level names as categories makes clashes certain instead of
    // leaving them to the input.
    for (std::size_t i = 0; i < top.size() && i < 3; ++i) categories.push_back(top[i].name);
    categories.push_back("Groups");
    std::unordered_set<std::string> shown;
    for (const auto& [name, entry] : onefolder::root_entries(view, categories)) {
        if (!shown.insert(name).second) std::abort();
        for (const auto& c : categories) {
            if (name == c) std::abort();
        }
    }
}

}  // namespace files_tree

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkaron_space;
    const auto kind = entry::NodeKind::uint(2);
    auto record = velkaron_encoding::value::Record::decode(std::span(data, size));
    if (!record) return 0;
    auto s = state::State::from_canonical(kind, *record);
    if (!s) return 0;
    entry::Succession succession;
    succession.predecessor = entry::Id32{9};
    const auto& w = files_tree::writer();
    auto made = space::Space::create_successor(kind, succession, entry::EpochKey::generate(), *s, w.created.log,
                                               w.device.signing, {}, {}, 1);
    if (made) files_tree::check(files::Files(made->space));
    return 0;
}
