// The media type of a file, named by its name.

#include "velkarond/contacts/media_type.hpp"

#include <array>
#include <utility>

namespace velkarond::contacts {

std::string media_type(std::string_view name) {
    // The array size must equal the number of entries. A larger one would add pairs with empty
    // text, and a name ending in a dot, whose extension is empty, would match them and get an
    // empty type.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> TYPES{{
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"heic", "image/heic"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain"},
        {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
        {"ogg", "audio/ogg"},
        {"opus", "audio/ogg"},
        {"zip", "application/zip"},
    }};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    // Only the part after the last dot counts: "a.tar.ZIP" gives "ZIP", and ".png" counts as a PNG
    // although nothing precedes the dot.
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) {
        // Folds only A to Z, independent of the locale; other bytes stay as they are and simply
        // match no entry.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [ext, type] : TYPES) {
        if (ext == extension) return std::string(type);
    }
    return "application/octet-stream";
}

}  // namespace velkarond::contacts
