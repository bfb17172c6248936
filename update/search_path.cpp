#include <sys/stat.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "update/ctx.hpp"

namespace velkaron_update::system {

namespace {

namespace fs = std::filesystem;

// PATH's entries, split at each ':'; an empty entry stays (it names the
// current folder).
std::vector<std::string_view> path_entries(const char* value) {
    std::vector<std::string_view> out;
    std::string_view rest(value);
    for (;;) {
        const std::size_t colon = rest.find(':');
        out.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) return out;
        rest.remove_prefix(colon + 1);
    }
}

// A path's components: repeated and trailing separators and inner "." make
// no difference, so "/a/b/", "/a//b" and "/a/./b" are one folder.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    if (p.starts_with('/')) out.push_back("/");
    bool first = true;
    while (!p.empty()) {
        const std::size_t slash = p.find('/');
        const std::string_view part = p.substr(0, slash);
        if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
        first = false;
        if (slash == std::string_view::npos) break;
        p.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

bool on_path(const fs::path& name) {
    const char* value = std::getenv("PATH");
    if (value == nullptr) return false;
    for (std::string_view dir : path_entries(value)) {
        const fs::path candidate = fs::path(dir) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    return false;
}

bool dir_on_path(const fs::path& dir) {
    const char* value = std::getenv("PATH");
    if (value == nullptr) return false;
    const auto wanted = components(dir.native());
    for (std::string_view entry : path_entries(value)) {
        if (components(entry) == wanted) return true;
    }
    return false;
}

}  // namespace velkaron_update::system
