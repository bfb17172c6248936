/*
 * Scans field tables from front to back without assuming that they are sorted, so if a number or
 * name occurs twice the first row wins.
 */
#include "interface/typed/lookup.hpp"

#include "encoding/error.hpp"

namespace velkaron_interface::typed {

std::optional<std::size_t> index(FieldTable rows, std::uint64_t number) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].number == number) return i;
    return std::nullopt;
}

std::optional<std::uint16_t> row_of(FieldTable rows, std::uint64_t number) {
    auto i = index(rows, number);
    // Position 32767 is the last to pass; 32768 would need the sixteenth bit, which a reading
    // order does not offer.
    if (!i || *i >= 0x8000) return std::nullopt;
    return static_cast<std::uint16_t>(*i);
}

std::uint64_t number(FieldTable rows, std::string_view name) {
    for (const Row& r : rows)
        if (r.name == name) return r.number;
    velkaron_encoding::error::broken_invariant("a paged reply has its list, `more` and `next`");
}

bool ascending(FieldTable rows) {
    // Equal neighbours fail too, so true also means that no number repeats; tables of no rows or
    // one row pass.
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (rows[i - 1].number >= rows[i].number) return false;
    return true;
}

}  // namespace velkaron_interface::typed

namespace velkaron_interface {

const typed::Row* field_by_number(typed::FieldTable rows, std::uint64_t number) {
    for (const typed::Row& r : rows)
        if (r.number == number) return &r;
    return nullptr;
}

}  // namespace velkaron_interface
