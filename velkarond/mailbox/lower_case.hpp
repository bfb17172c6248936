#pragma once
// Names the user types matched against names the account records.

#include <string>
#include <string_view>

namespace velkarond::mailbox {

// The text lower-cased as Unicode's full mapping does: each letter by the
// C.UTF-8 tables, capital I with dot above to i and a combining dot, and
// capital sigma to its final form at the end of a word. Bytes that are no
// UTF-8 stay as they are.
std::string lower_case(std::string_view text);

}  // namespace velkarond::mailbox
