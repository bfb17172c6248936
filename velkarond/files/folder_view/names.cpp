// The name rules of the folder view: path components, folder names made
// of display texts, and numbered variants of taken names.

#include "encoding/text.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/hub/text.hpp"

namespace velkarond::onefolder {

// Empty components are dropped: "/a//b/" gives a and b, while "" and "/" give an empty list. Dots
// are kept as plain text, so ".." has no special meaning here.
std::vector<std::string> parts(std::string_view path) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // After a trailing slash at equals the size; find then returns npos and the loop ends without
    // adding an empty component.
    while (at <= path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > at) out.emplace_back(path.substr(at, end - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return out;
}

// The parent is joined again from its components, so "/a//b/c" gives "a/b" and "c". A lone "c"
// gives an empty parent, which resolve takes as the top of your own files.
Result<std::pair<std::string, std::string>> split_last(std::string_view path) {
    auto components = parts(path);
    if (components.empty()) return std::unexpected(Error("name something in the folder"));
    std::string last = std::move(components.back());
    components.pop_back();
    if (last == "." || last == "..") {
        std::string quoted;
        velkaron_encoding::text::write_quoted(quoted, last);
        return std::unexpected(Error(quoted + " cannot be a name"));
    }
    std::string parent;
    for (const auto& c : components) {
        if (!parent.empty()) parent += '/';
        parent += c;
    }
    return std::pair{std::move(parent), std::move(last)};
}

// Turns display text into one usable path component: "a/b" becomes "a-b", ".." becomes "_..", and
// blank text becomes "_". Different texts can give the same name, so relationships numbers the
// repeats.
std::string folder_name(std::string_view text) {
    std::string out;
    for (const char c : trim(text)) out.push_back(c == '/' || c == '\0' ? '-' : c);
    if (out.empty() || out == "." || out == "..") out.insert(out.begin(), '_');
    return out;
}

// The number goes before the extension: "a.txt" gives "a (2).txt", or "a (3).txt" when that is
// taken. A dot in first place starts no extension, so ".env" gives ".env (2)". The result is not
// added to taken; a caller that needs that does it.
std::string numbered(std::string_view name, const std::unordered_set<std::string>& taken) {
    const std::size_t dot = name.rfind('.');
    const bool split = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = split ? name.substr(0, dot) : name;
    const std::string_view extension = split ? name.substr(dot) : std::string_view{};
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate(stem);
        candidate += " (";
        candidate += std::to_string(n);
        candidate += ')';
        candidate += extension;
        if (!taken.contains(candidate)) return candidate;
    }
}

}  // namespace velkarond::onefolder
