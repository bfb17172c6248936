// The conversation listings over a small real relationship space whose
// initial state is decoded from arbitrary bytes: every message's row and
// summaries, and the page boundary for references taken from the input.
// None may crash, and a page never holds more than the conversation.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/contacts/conversations.hpp"
#include "velkarond/contacts/listings.hpp"

namespace {

namespace contacts_listings {

using namespace velkaron_space;
using entry::Id32;
using space::Space;

// One relationship space is built once, with two generated people and a short conversation, and
// then kept for the whole process. Each input that decodes replaces the space's initial state, so
// the same written entries are listed over a different starting point. The listing calls then run
// on the messages that result, and the entry point aborts on an empty or overlong reaction or a
// page boundary past the end. The space must be made before its state is set, and messages read
// only after that.
struct Writer {
    // Must stay declared before `created`, whose initializer uses these keys.
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
    const Id32& id() const { return created.log.id(); }
};

// The index is not checked and must be 0 or 1. Both people are generated on the first call and
// stay the same for later inputs.
const Writer& person(int i) {
    static const std::array<Writer, 2> people{};
    return people[i];
}

// A successor starting from a carried state, with messages, a reply, an
// attachment, reactions of both and a read marker.
Space made() {
    namespace rel = relationship;
    entry::Succession succession;
    succession.predecessor = Id32{9};
    succession.initial = velkaron_encoding::value::Record().with(1, Id32{1}).with(2, Id32{2});
    const auto kind = entry::NodeKind::uint(numbers::space_kind::RELATIONSHIP);
    const std::array keys{person(0).device.hybrid.public_key(), person(1).device.hybrid.public_key()};
    auto m = Space::create_successor(kind, succession, entry::EpochKey::generate(), state::State(kind),
                                     person(0).created.log, person(0).device.signing, keys,
                                     rel::genesis_ops(person(0).id(), person(1).id()), 1);
    if (!m) std::abort();
    Space s = std::move(m->space);
    const std::array states{person(0).created.log.state(), person(1).created.log.state()};
    s.set_identities(states);
    // Every entry goes through here, signed with the keys of whichever person `who` picks; the
    // result of the write is dropped.
    const auto write = [&](int who, space::Ops ops) {
        (void)s.write_entry(person(who).created.log, person(who).device.signing, std::move(ops), 7);
    };
    const auto conv = rel::the_conversation(s).value_or(entry::NodeId{});
    write(0, {rel::create_message(conv, "hi")});
    // The id comes from the current head and operation 0, so this has to directly follow the write
    // of "hi". The reply, both reactions and the read marker all point at it.
    const auto first = entry::derived_id(s.heads().front(), 0);
    const std::array files{rel::Attachment{"a.txt", "text/plain", velkaron_encoding::value::Record().with(3, 5)}};
    write(1, {rel::create_with(conv, "back", first, files), rel::create_reaction(first, "+1"),
              rel::create_read_marker(conv, first)});
    // Two-byte and one-byte UTF-8 characters are mixed, so a cut by bytes and a cut by characters
    // fall in different places.
    write(0, {rel::create_reaction(first, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xxxxxxxxxx")});
    return s;
}

Space& the_space() {
    static Space s = made();
    return s;
}

}  // namespace contacts_listings

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace rel = velkaron_space::relationship;
    using velkaron_interface::Ref;
    // The subtraction `size - 1` further down would wrap on an empty input.
    if (size < 2) return 0;
    auto& s = contacts_listings::the_space();
    // The first byte picks the reference's form and its length in the input.
    const std::size_t taken = std::min<std::size_t>(data[0] >> 2, size - 1);
    // With first byte 22 the length is 22 >> 2 = 5, bit 1 makes the reference an id, and bit 0 is
    // clear, so `me` is person 0. In a four-byte input the length is cut to 3 and `rest` is empty.
    const std::string text(reinterpret_cast<const char*>(data + 1), taken);
    const auto rest = std::span(data + 1 + taken, size - 1 - taken);
    auto record = velkaron_encoding::value::Record::decode(rest);
    if (!record) return 0;
    auto initial = velkaron_space::state::State::from_canonical(s.kind(), *record);
    if (!initial) return 0;
    // The space outlives the input, so this overwrites the state an earlier one left. Inputs that
    // fail to decode return before touching it.
    s.set_initial_state(*initial);
    const auto messages = rel::messages(s);
    const std::optional<velkarond::contacts::Key32> me = contacts_listings::person(data[0] & 1).id();
    const auto read = rel::read_by(s, contacts_listings::person(1).id(), messages);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // `read` may be shorter than `messages`, hence the bound before indexing; a message beyond
        // it counts as unread.
        const auto row = velkarond::contacts::row_of(messages[i], me, i < read.size() && read[i], (i & 1) != 0);
        for (const auto& r : row.reactions) {
            // A listed reaction needs at least one person behind it. The size is in bytes, and
            // four is the most one UTF-8 character takes.
            if (r.count == 0 || r.text.size() > 4 * velkarond::contacts::REACTION_LIMIT) std::abort();
        }
        (void)velkarond::contacts::attachments_of(messages[i]);
        if (auto place = rel::message_place(s, messages[i].id)) (void)rel::before_place(s, messages, *place);
    }
    const std::optional<Ref> before = (data[0] & 2) != 0
                                          ? Ref(Ref::Id{velkaron_interface::Bytes(text.begin(), text.end())})
                                          : Ref(Ref::Name{text});
    // The same text is also tried as hex, and once there is no reference at all, so each input
    // covers three forms.
    for (const auto& r : {before, std::optional<Ref>{}, std::optional<Ref>(Ref(Ref::Hex{text}))}) {
        const auto n = velkarond::contacts::upto(s, messages, r);
        // The boundary is a count, not an index: for three messages 3 is allowed and 4 aborts. No
        // result is accepted too.
        if (n && *n > messages.size()) std::abort();
    }
    return 0;
}
