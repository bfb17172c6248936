#pragma once
// Lookups in field tables: by number, by name, and the positions the reading orders hold.

#include <cstdint>
#include <optional>
#include <string_view>

#include "interface/typed/fields.hpp"

namespace velkaron_interface::typed {

// The position of the row with that number.
std::optional<std::size_t> index(FieldTable rows, std::uint64_t number);
// The same, limited to the 15 bits of a reading order.
std::optional<std::uint16_t> row_of(FieldTable rows, std::uint64_t number);
// The number of the row with that name; stops the program when a paged reply lacks it.
std::uint64_t number(FieldTable rows, std::string_view name);
bool ascending(FieldTable rows);

}  // namespace velkaron_interface::typed

namespace velkaron_interface {

// The row with that number, by a scan in table order.
const typed::Row* field_by_number(typed::FieldTable rows, std::uint64_t number);

}  // namespace velkaron_interface
