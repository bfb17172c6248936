// Rendering and the path walk over any canonical value, with blob
// references and epoch key pairs planted in it, under any limits: no
// crash, every reply holding the shown form reads back within the
// readers' depth, and no planted key's bytes are ever shown.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "blob/reference.hpp"
#include "crypto/random.hpp"
#include "encoding/codec.hpp"
#include "interface/typed/message.hpp"
#include "space/epoch.hpp"
#include "velkarond/inspect/render.hpp"

namespace {

namespace inspect = velkarond::inspect;
namespace table = velkaron_interface::table;
namespace typed = velkaron_interface::typed;
using inspect::Record;
using inspect::Value;
using Bytes = std::vector<std::uint8_t>;

// The keys are drawn afresh for every run, after the input has been decoded, so the input cannot
// hold them except by a negligible chance. A match in a reply therefore means that rendering let a
// planted key through.
struct Planted {
    std::array<std::uint8_t, 32> blob_key = velkaron_crypto::random::random_bytes<32>();
    std::array<std::uint8_t, 32> epoch_key = velkaron_crypto::random::random_bytes<32>();

    Record blob() const {
        velkaron_blob::reference::BlobRef ref;
        ref.id.fill(3);
        ref.key = decltype(ref.key)(std::array<std::uint8_t, 32>(blob_key));
        ref.size = 10;
        ref.levels = 0;
        return ref.to_record();
    }
    // Only field 2 holds the key itself. The id in field 1 is derived from it and may be shown
    // without tripping shown_in.
    Record pair() const {
        return Record().with(1, velkaron_space::epoch::epoch_id_of(epoch_key)).with(2, epoch_key);
    }
    // A search that finds nothing returns an empty range at the end of the message, so a begin
    // that differs from the end means the 32 bytes occur in one run.
    bool shown_in(std::span<const std::uint8_t> message) const {
        return std::ranges::search(message, blob_key).begin() != message.end() ||
               std::ranges::search(message, epoch_key).begin() != message.end();
    }
};

void must(bool ok) {
    if (!ok) std::abort();
}

// The shown form placed where each view puts values, encoded and read back.
void check(const table::InspectValue& shown, std::uint64_t at, const Planted& planted) {
    Bytes message;
    // The caller passes 5 or 1: 5 puts the shown form inside a node's field values, 1 directly in
    // an entry reply, so the two nest it at different depths.
    if (at == 5) {
        table::InspectNodeReply reply;
        table::NodeField f;
        f.k = 1;
        f.conflict = false;
        table::NodeValue nv;
        nv.op = 0;
        nv.v = shown;
        f.values.push_back(std::move(nv));
        reply.values = std::vector<table::NodeField>{std::move(f)};
        reply.more = false;
        message = typed::reply_body("inspect-node", reply);
        must(typed::read_reply_into<table::InspectNodeReply>("inspect-node", message).has_value());
    } else {
        table::InspectEntryReply reply;
        reply.value = shown;
        reply.more = false;
        message = typed::reply_body("inspect-entry", reply);
        must(typed::read_reply_into<table::InspectEntryReply>("inspect-entry", message).has_value());
    }
    must(!planted.shown_in(message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    // The shift binds before the or, giving limits from 0 to 4095. Bytes 0x12 and 0x34 give 0x120
    // | 0x34 = 0x134, or 308; overlapping bits merge and do not add.
    const std::uint64_t byte_limit = std::uint64_t{data[0]} << 4 | data[1];
    const std::uint64_t item_limit = data[2] % 40;
    const std::uint64_t wrap = data[3] % 40;
    const std::uint64_t at = data[4] & 1 ? 5 : 1;
    auto prefix = velkaron_encoding::codec::decode_prefix(std::span(data + 5, size - 5));
    if (!prefix) return 0;
    const Planted planted;
    // Fields 4 and 5 carry the same secrets inside encoded byte strings, so hiding keys only where
    // a record stands openly would not pass the check.
    Record around = Record()
                        .with(1, std::move(prefix->value))
                        .with(2, planted.blob())
                        .with(3, planted.pair())
                        .with(4, planted.blob().encode())
                        .with(5, Record().with(1, Value::list({Value(planted.pair())})).encode());
    Value v(std::move(around));
    // Each turn puts the value under key 1 of a new record, up to 39 deep. With wrap 2, the pair
    // lies under keys 1, 1, 3.
    for (std::uint64_t i = 0; i < wrap; ++i) v = Value(Record().with(1, std::move(v)));

    const inspect::Render render{byte_limit, item_limit, nullptr};
    check(render.value(v, 0, at), at, planted);

    // Path steps from the rest: small numbers, or the word "inner".
    std::vector<inspect::Step> steps;
    // Steps start where the decoded value ended and stop at 48. Subtracting 8 gives -8 to 246, so
    // negative steps occur too; bytes 9, 9, 11 spell 1, 1, 3.
    for (std::size_t i = 5 + prefix->used; i < size && steps.size() < 48; ++i) {
        if (data[i] == 0xff) {
            steps.push_back(inspect::Step{std::string("inner")});
        } else {
            steps.push_back(inspect::Step{static_cast<std::int64_t>(data[i]) - 8});
        }
    }
    // A path may end inside a planted record, even at the key's own field, so what it reaches must
    // pass the same check as the whole value.
    auto reached = inspect::at(v, steps);
    if (reached) check(render.value(*reached, 0, at), at, planted);
    return 0;
}
