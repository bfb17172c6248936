#pragma once
// The deployment subcommands of the command line ("install", "update",
// "uninstall", "version"), one value per parsed command, and carrying it out.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "update/error.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace velkaron_update {

struct DeployCommand {
    struct Install {
        bool force = false;
        bool operator==(const Install&) const = default;
    };
    struct Update {
        std::optional<std::string> from;
        bool check = false;
        bool operator==(const Update&) const = default;
    };
    struct Uninstall {
        bool purge = false;
        bool keep_data = false;
        bool operator==(const Uninstall&) const = default;
    };
    struct Version {
        bool operator==(const Version&) const = default;
    };

    std::variant<Install, Update, Uninstall, Version> value;
    bool operator==(const DeployCommand&) const = default;
};

// Why parsed arguments give no command, in the parser's own kinds.
struct CommandError {
    enum class Kind { MissingSubcommand, UnknownSubcommand, MissingArgument };
    Kind kind;
    std::string message;
};

// Adds the four subcommands with their options and help texts to `app`.
void add_deploy_subcommands(CLI::App& app);

// The command of a parse of `app` (set up by add_deploy_subcommands).
std::expected<DeployCommand, CommandError> deploy_command_from(const CLI::App& app);
// Updates `command` from a later parse: the same subcommand keeps the fields
// whose options were not given; another one replaces the whole value.
std::expected<void, CommandError> update_deploy_command(DeployCommand& command, const CLI::App& app);

// Carries the command out; only "version" works without HOME.
error::Result<void> run(DeployCommand command);

}  // namespace velkaron_update
