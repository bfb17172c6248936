#include "update/command.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

#include "update/build_info.hpp"
#include "update/check.hpp"
#include "update/deploy.hpp"

namespace velkaron_update {

namespace deploy_command {

using Kind = CommandError::Kind;

std::unexpected<CommandError> missing(const std::string& id) {
    return std::unexpected(CommandError{Kind::MissingArgument, "the following required argument was not provided: " + id});
}

// The chosen subcommand, or the error saying there is none we know.
std::expected<const CLI::App*, CommandError> chosen(const CLI::App& app) {
    const auto picked = app.get_subcommands();
    if (picked.empty())
        return std::unexpected(CommandError{Kind::MissingSubcommand, "a subcommand is required but one was not provided"});
    const CLI::App* sub = picked.front();
    const std::string& name = sub->get_name();
    if (name != "install" && name != "update" && name != "uninstall" && name != "version")
        return std::unexpected(CommandError{Kind::UnknownSubcommand, "the subcommand '" + name + "' wasn't recognized"});
    return sub;
}

const CLI::Option* option(const CLI::App& sub, const char* name) {
    try {
        return sub.get_option(name);
    } catch (const CLI::OptionNotFound&) {
        return nullptr;
    }
}

// A flag's presence; the error when the parse does not hold it.
std::expected<bool, CommandError> flag(const CLI::App& sub, const char* name, const std::string& id) {
    const CLI::Option* opt = option(sub, name);
    if (opt == nullptr) return missing(id);
    return opt->count() > 0;
}

// Fills `into` from `sub`; with `only_given`, options not given stay.
std::expected<void, CommandError> fill(DeployCommand& into, const CLI::App& sub, bool only_given) {
    const std::string& name = sub.get_name();
    auto set = [&](bool& field, const char* option_name, const std::string& id) -> std::expected<void, CommandError> {
        auto got = flag(sub, option_name, id);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got || !only_given) field = *got;
        return {};
    };
    if (name == "install") {
        auto& v = std::get<DeployCommand::Install>(into.value);
        return set(v.force, "--force", "force");
    }
    if (name == "update") {
        auto& v = std::get<DeployCommand::Update>(into.value);
        const CLI::Option* from = option(sub, "--from");
        if (from != nullptr && from->count() > 0)
            v.from = from->as<std::string>();
        else if (!only_given)
            v.from.reset();
        return set(v.check, "--check", "check");
    }
    if (name == "uninstall") {
        auto& v = std::get<DeployCommand::Uninstall>(into.value);
        if (auto r = set(v.purge, "--purge", "purge"); !r) return r;
        return set(v.keep_data, "--keep-data", "keep_data");
    }
    return {};
}

DeployCommand empty_for(const std::string& name) {
    if (name == "install") return {DeployCommand::Install{}};
    if (name == "update") return {DeployCommand::Update{}};
    if (name == "uninstall") return {DeployCommand::Uninstall{}};
    return {DeployCommand::Version{}};
}

}  // namespace deploy_command

void add_deploy_subcommands(CLI::App& app) {
    app.description("Subcommands the `velkaron` CLI exposes for deployment");
    CLI::App* install = app.add_subcommand("install", "Install this binary for the current user and start the service");
    install->add_flag("--force")->description("Replace an existing installation without asking");
    CLI::App* update = app.add_subcommand("update", "Fetch, verify, and install the latest release");
    update->add_option("--from", "Release source: a URL or a local directory. Defaults to the configured channel")
        ->type_name("FROM")
        ->expected(1);
    update->add_flag("--check")->description("Only report whether an update is available");
    CLI::App* uninstall = app.add_subcommand(
        "uninstall",
        "Stop the service and remove the binary and unit. Without an option this says what stays, and asks first");
    CLI::Option* purge = uninstall->add_flag("--purge")->description("Also delete all local data and keys");
    CLI::Option* keep = uninstall->add_flag("--keep-data")->description("Keep local data and keys, without asking");
    purge->excludes(keep);
    app.add_subcommand("version", "Print version and build information");
}

std::expected<DeployCommand, CommandError> deploy_command_from(const CLI::App& app) {
    auto sub = deploy_command::chosen(app);
    if (!sub) return std::unexpected(std::move(sub.error()));
    DeployCommand command = deploy_command::empty_for((*sub)->get_name());
    if (auto filled = deploy_command::fill(command, **sub, false); !filled) return std::unexpected(std::move(filled.error()));
    return command;
}

std::expected<void, CommandError> update_deploy_command(DeployCommand& command, const CLI::App& app) {
    auto sub = deploy_command::chosen(app);
    if (!sub) return std::unexpected(std::move(sub.error()));
    DeployCommand same = deploy_command::empty_for((*sub)->get_name());
    if (same.value.index() != command.value.index()) {
        auto fresh = deploy_command_from(app);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        command = std::move(*fresh);
        return {};
    }
    return deploy_command::fill(command, **sub, true);
}

error::Result<void> run(DeployCommand command) {
    if (std::holds_alternative<DeployCommand::Version>(command.value)) {
        std::cout << build_info::report() << std::flush;
        return {};
    }
    auto ctx = check::system_ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    if (auto* u = std::get_if<DeployCommand::Update>(&command.value)) {
        auto done = ops::update(*ctx, u->from, u->check);
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
    }
    if (auto* u = std::get_if<DeployCommand::Uninstall>(&command.value)) {
        const ops::DataChoice choice = u->purge       ? ops::DataChoice::Purge
                                       : u->keep_data ? ops::DataChoice::KeepData
                                                      : ops::DataChoice::Ask;
        return ops::uninstall(*ctx, choice);
    }
    const auto& install = std::get<DeployCommand::Install>(command.value);
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(error::Error::io(ec));
    return ops::install(*ctx, self, install.force);
}

}  // namespace velkaron_update
