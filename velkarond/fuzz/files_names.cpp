// Folder names and numbered names over arbitrary text, and paths split by
// the folder view: a folder name is never empty, ".", ".." or holds "/" or
// NUL, and making it again changes nothing; a numbered name is free and
// keeps the extension; a refused split says one of its two things.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "velkarond/files/folder_view/folder_view.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace onefolder = velkarond::onefolder;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto name = onefolder::folder_name(text);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        std::abort();
    }
    if (onefolder::folder_name(name) != name) std::abort();

    // The text's lines: the first is the name, the others are taken.
    std::unordered_set<std::string> taken;
    std::string first;
    std::size_t at = 0;
    bool head = true;
    while (at <= text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        auto line = text.substr(at, end - at);
        if (head) {
            first = std::move(line);
            head = false;
        } else if (taken.size() < 64) {
            taken.insert(std::move(line));
        }
        at = end + 1;
    }
    const auto numbered = onefolder::numbered(first, taken);
    if (taken.contains(numbered)) std::abort();
    const auto dot = first.rfind('.');
    if (dot != std::string::npos && dot != 0 && !numbered.ends_with(first.substr(dot))) std::abort();

    const auto split = onefolder::split_last(text);
    if (split) {
        const auto parts = onefolder::parts(text);
        if (parts.empty() || split->second != parts.back()) std::abort();
    } else {
        const auto& m = split.error().message();
        if (m != "name something in the folder" && !m.ends_with(" cannot be a name")) std::abort();
    }
    return 0;
}
