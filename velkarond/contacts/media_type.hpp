#pragma once
// The media type of a file, named by its name.

#include <string>
#include <string_view>

namespace velkarond::contacts {

// By the text after the last ".", in any letter case; a name without one,
// or ending in one, or of another extension: "application/octet-stream".
std::string media_type(std::string_view name);

}  // namespace velkarond::contacts
