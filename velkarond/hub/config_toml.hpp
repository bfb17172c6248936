#pragma once
// The [daemon] table as TOML: read from a parsed document, and written as text.

#include <expected>
#include <string>
#include <string_view>

// The TOML reader, made safe for settings files from outside.
#include "update/toml_reader.hpp"

#include "velkarond/hub/config.hpp"

namespace velkarond::config::detail {

// Parses a whole settings text; the error is the parser's message with its place.
std::expected<toml::table, std::string> parse_toml(std::string_view text);

// Reads the value of `daemon` over `into`, whose fields are the defaults.
// The error says which key is wrong and why.
std::expected<void, std::string> read_daemon(const toml::node& daemon, Config& into);

// The table written as "[daemon]" and its keys (and "[daemon.keep_old_spaces]"
// when that holds anything), each line ended by `newline`.
std::expected<std::string, std::string> render_daemon(const Config& config,
                                                      std::string_view newline);

// Every piece of the `daemon` item of a (valid) settings text removed, and
// `block` put where the first piece stood (see config_splice.cpp); blank
// lines added around a new table use `newline`.
std::expected<std::string, std::string> splice_daemon(std::string_view text,
                                                      std::string_view block,
                                                      std::string_view newline);

}  // namespace velkarond::config::detail
