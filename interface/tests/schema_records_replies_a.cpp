// Reply records, part A: each written as a reply and read back equal, and refused when
// empty on its lowest required field.
#include "interface/tests/schema_fill.hpp"

namespace {

using namespace velkaron_interface::table::tests;

TEST(SchemaRecordsRepliesA, ReadBackEqualAndEmptyMissesTheLowestRequired) {
    each(ReplyTypesA{}, [](auto* t) { reply_round_trip(t); });
}

}  // namespace
