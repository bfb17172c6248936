// Every reader of the account, the folder tree and application documents on a state decoded
// from arbitrary bytes: none may crash. The first byte picks the space kind.

#include <cstdint>
#include <span>

#include "space/account.hpp"
#include "space/application.hpp"
#include "space/files.hpp"
#include "space/space.hpp"

namespace {

using namespace velkaron_space;
using entry::NodeKind;

struct StateWriter {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
};

const StateWriter& writer() {
    static const StateWriter w;
    return w;
}

void account_readers(const state::State& s) {
    const auto contacts = account::contacts(s);
    for (const auto& c : contacts) {
        (void)account::connects(contacts, c.identity);
        (void)account::refused(contacts, c.identity);
    }
    for (const auto& r : account::spaces(s)) {
        (void)account::succeeded_chain(s, r.space);
        (void)account::followed_from(s, r.space);
        (void)account::read_up_to(s, r.space);
        (void)account::hosts_no(s, r.space);
        (void)account::say_no_ops(s, r.space, "x");
        (void)account::successor_ops(s, r.space, entry::Id32{1}, "x");
        const entry::Id32 host{2};
        (void)account::not_this_host_ops(s, std::span(&r.space, 1), "x", host);
    }
    (void)account::hosts(s);
    for (const auto& d : account::devices(s)) {
        (void)account::device_name(s, d.key);
        (void)account::is_restore_point(s, d.key);
        (void)account::own_host_ops(s, d.key, true, false, d.endpoints, true);
    }
    (void)account::settings(s);
    (void)account::settings_made(s);
    (void)account::personas(s);
    (void)account::guardians_named(s);
    (void)account::invitations(s);
    (void)account::self_node(s);
}

void files_readers(const space::Space& space) {
    const files::Files view(space);
    for (const auto& [id, node] : space.state().nodes()) {
        (void)view.list(id);
        (void)view.stat(id);
        (void)view.shows(id);
        (void)view.content(id);
        (void)view.history(id);
    }
    for (const auto& e : view.list(state::ROOT)) {
        (void)view.resolve(e.name);
        (void)view.list_path("/" + e.name + "/");
    }
}

void application_readers(const state::State& s) {
    const application::Family family(application::documents_in(s));
    for (const auto& [id, node] : s.nodes()) {
        (void)family.knows(node);
        (void)family.fits(s, node);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const NodeKind kinds[] = {NodeKind::uint(1), NodeKind::uint(2), NodeKind::uint(3),
                              NodeKind::named({7})};
    const NodeKind kind = kinds[data[0] % 4];
    auto record = velkaron_encoding::value::Record::decode(std::span(data + 1, size - 1));
    if (!record) return 0;
    auto s = state::State::from_canonical(kind, *record);
    if (!s) return 0;
    account_readers(*s);
    application_readers(*s);
    entry::Succession succession;
    succession.predecessor = entry::Id32{9};
    auto made = space::Space::create_successor(kind, succession, entry::EpochKey::generate(), *s,
                                               writer().created.log, writer().device.signing, {},
                                               {}, 1);
    if (made) files_readers(made->space);
    return 0;
}
