#pragma once
// What the recovery's tests read of a hub: what a refused step may not
// change on disk (every path under the data directory, with the bytes of
// recovering.json and recovered.json), and the account's secrets.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/text.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/core.hpp"

#include "velkarond/hub/paths.hpp"
#include "velkarond/tests/fixture.hpp"

namespace recovering_disk {

inline std::map<std::string, std::string> on_disk(const velkarond::paths::Paths& p) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(p.data_dir)) {
        const auto name = fs::relative(e.path(), p.data_dir).string();
        // The hub's own running files change on their own schedule.
        if (name == "link.json" || name.starts_with("lock")) continue;
        out[name] = "";
    }
    for (const auto& f : {p.recovering(), p.recovered()}) {
        if (fs::exists(f)) out[f.filename().string()] = read_file(f);
    }
    return out;
}

// The account's live secret nodes of that name.
inline std::vector<std::string> secrets_named(velkarond::daemon::Daemon& hub, std::string_view wanted) {
    std::vector<std::string> out;
    auto core = hub.core();
    const auto* holder = core->account();
    if (!holder || !holder->space) return out;
    for (const auto* node : holder->space->state().children(velkaron_space::state::ROOT)) {
        if (!node->kind.is(5) || node->deleted) continue;
        const auto* name = node->field(1);
        const auto* secret = node->field(2);
        if (!name || !name->as_text() || std::string_view(*name->as_text()) != wanted) continue;
        if (secret && secret->as_bytes()) out.push_back(velkaron_encoding::text::hex(*secret->as_bytes()));
    }
    return out;
}

}  // namespace recovering_disk
