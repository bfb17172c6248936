// Every nested record reader and every reply reader on arbitrary bytes; a record that reads
// is written again and must read equal.
#include "interface/fuzz/check.hpp"
#include "interface/tests/schema_types.hpp"

namespace {

using namespace velkaron_interface;
using namespace velkaron_interface::table::tests;
namespace fz = velkaron_interface::fuzz;

template <class R>
void nested(std::span<const std::uint8_t> m) {
    typed::Cursor c(m);
    R r{};
    if (!typed::Wire<R>::read(c, 0, typed::At::named("x"), r)) return;
    typed::Bytes again;
    typed::Wire<R>::encode_into(r, again);
    typed::Cursor d(again);
    R back{};
    fz::require(typed::Wire<R>::read(d, 0, typed::At::named("x"), back).has_value(),
                "a written record does not read");
    fz::require(back == r, "a written record reads differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> m(data, size);
    each(NestedTypes{}, [&]<class R>(R*) { nested<R>(m); });
    each(ReplyTypes{}, [&]<class R>(R*) { fz::reply_round_trip<R>("answer", m); });
    return 0;
}
