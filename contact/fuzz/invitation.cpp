// Invitations and contact messages: byte 0 chooses Invitation::from_text,
// Invitation::from_record or ContactMessage::from_record. What reads must
// write back to what reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "contact/invitation.hpp"

using namespace velkaron_contact::invitation;
using velkaron_encoding::value::Record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
            auto inv = Invitation::from_text(text);
            if (inv) {
                auto again = Invitation::from_text(inv->to_text());
                // Compares records rather than texts, because different texts may read the same:
                // from_text trims its input and the base32 part may be in capitals.
                if (!again || again->to_record() != inv->to_record()) std::abort();
            }
            break;
        }
        case 1: {
            auto r = Record::decode(in);
            if (!r) break;
            auto inv = Invitation::from_record(*r);
            // A weaker test than for texts: the rewritten record must be readable, but is not
            // compared with the first reading.
            if (inv && !Invitation::from_record(inv->to_record())) std::abort();
            break;
        }
        default: {
            auto r = Record::decode(in);
            if (!r) break;
            auto m = ContactMessage::from_record(*r);
            // Both sides are whole expected values, so a second reading that fails counts as a
            // difference, just as a changed message does.
            if (m && ContactMessage::from_record(m->to_record()) != m) std::abort();
            break;
        }
    }
    return 0;
}
