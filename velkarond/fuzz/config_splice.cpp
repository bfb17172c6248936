// The settings rewrite over any text: it must refuse what is not TOML, and
// whatever it gives back must hold exactly our [daemon] table with every
// other item as the input had it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velkarond/hub/config.hpp"
#include "velkarond/hub/config_toml.hpp"

namespace {

using velkarond::config::Config;
namespace detail = velkarond::config::detail;

const Config& settings() {
    static const Config config = [] {
        velkarond::Env env = velkarond::Env::with({{"HOME", "/home/u"}});
        env.hostname_file = "/nonexistent/hostname";
        Config c = Config::defaults(env);
        c.peers = {"10.0.0.1:7171", "a\"b"};
        c.keep_old_spaces = {{std::string(64, 'a'), "forever"}, {"x.y", "1 day"}};
        return c;
    }();
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto before = detail::parse_toml(text);
    const auto out = velkarond::config::saved_text(text, settings(), "config.toml");
    if (!before) {
        if (out) std::abort();
        return 0;
    }
#ifdef VELKARON_SPLICE_STRICT
    if (!out) std::abort();
#endif
    if (!out) return 0;
    auto after = detail::parse_toml(*out);
    if (!after) std::abort();
    const toml::node* daemon = after->get("daemon");
    if (daemon == nullptr) std::abort();
    Config back = settings();
    back.name = "";
    if (!detail::read_daemon(*daemon, back) || !back.same_stored(settings())) std::abort();
    before->erase("daemon");
    after->erase("daemon");
    if (*before != *after) std::abort();
    return 0;
}
