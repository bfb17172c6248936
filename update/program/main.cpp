// The entry of velkaron: the deployment subcommands, and "daemon", which runs
// velkarond with the words that follow it.

#include <CLI/CLI.hpp>

#include <iostream>
#include <string_view>
#include <vector>

#include "platform/allocator.hpp"
#include "update/command.hpp"
#include "update/program/backtrace.hpp"
#include "velkarond/hub/program.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "daemon") {
        velkaron_program::backtrace_on_fatal_signals();
        velkaron_platform::allocator::tune();
        std::vector<std::string_view> args;
        for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
        return velkarond::program_main(args);
    }
    CLI::App app;
    app.name("velkaron");
    velkaron_update::add_deploy_subcommands(app);
    app.add_subcommand("daemon", "Run the daemon in the foreground (its options follow)");
    app.require_subcommand(1);
    CLI11_PARSE(app, argc, argv);
    auto command = velkaron_update::deploy_command_from(app);
    if (!command) {
        std::cerr << "error: " << command.error().message << "\n";
        return 2;
    }
    auto done = velkaron_update::run(std::move(*command));
    if (!done) {
        std::cerr << "error: " << done.error().message() << "\n";
        return 1;
    }
    return 0;
}
