/*
 * Puts two sources of variables, the process environment and a fixed map, behind one callable, so
 * that lookups work alike over both.
 */
#include "velkarond/hub/env.hpp"

#include <cstdlib>
#include <memory>
#include <span>

#include "velkarond/hub/text.hpp"

namespace velkarond {

const Env& Env::system() {
    static const Env env{
        [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
    };
    return env;
}

Env Env::with(std::map<std::string, std::string> vars) {
    // Copies of the Env share this one read-only map, which lives as long as the last of them.
    auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
    Env env;
    env.var = [shared](const std::string& name) -> std::optional<std::string> {
        const auto it = shared->find(name);
        if (it == shared->end()) return std::nullopt;
        return it->second;
    };
    return env;
}

// None means unset or not UTF-8; `is_set()` still tells the two apart.
std::optional<std::string> Env::text(const std::string& name) const {
    auto value = var(name);
    if (!value) return std::nullopt;
    if (!is_utf8(*value)) return std::nullopt;
    return value;
}

}  // namespace velkarond
