#include "velkarond/hub/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace velkarond {

namespace {

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    using L = spdlog::level::level_enum;
    if (lower == "trace" || lower == "5") return L::trace;
    if (lower == "debug" || lower == "4") return L::debug;
    if (lower == "info" || lower == "3") return L::info;
    if (lower == "warn" || lower == "2") return L::warn;
    if (lower == "error" || lower == "1") return L::err;
    if (lower == "off" || lower == "0") return L::off;
    return std::nullopt;
}

bool valid_module(std::string_view module) {
    if (module.empty()) return false;
    return std::none_of(module.begin(), module.end(), [](unsigned char c) {
        return c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || std::isspace(c);
    });
}

}  // namespace

LogFilter LogFilter::parse(std::string_view text) {
    LogFilter filter;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view directive = trim_ascii(text.substr(0, comma));
        if (!directive.empty()) {
            const std::size_t eq = directive.find('=');
            if (eq == std::string_view::npos) {
                if (auto level = parse_level(directive)) {
                    filter.default_ = *level;
                } else if (valid_module(directive)) {
                    filter.modules_.emplace_back(directive, spdlog::level::trace);
                }
            } else {
                const std::string_view module = trim_ascii(directive.substr(0, eq));
                const auto level = parse_level(trim_ascii(directive.substr(eq + 1)));
                if (level && valid_module(module)) filter.modules_.emplace_back(module, *level);
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return filter;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view module) const {
    const std::pair<std::string, spdlog::level::level_enum>* best = nullptr;
    for (const auto& entry : modules_) {
        const std::string& m = entry.first;
        const bool covers = module == m || (module.size() > m.size() + 1 && module.starts_with(m) &&
                                            module.substr(m.size(), 2) == "::");
        // The longest directive decides; among equals the later one.
        if (covers && (best == nullptr || m.size() >= best->first.size())) best = &entry;
    }
    if (best != nullptr) return best->second;
    return default_.value_or(spdlog::level::off);
}

}  // namespace velkarond
