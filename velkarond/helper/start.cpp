// Starting and stopping the extra instances the main hub records: the
// recovery helper in its slot, the guardian personas in their table.

// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <filesystem>
#include <system_error>
#include <utility>

#include "encoding/text.hpp"
#include "platform/semaphore.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/store/setup.hpp"

namespace velkarond::helper {

namespace {

using velkaron_platform::semaphore::Semaphore;
using HelperStarted = std::expected<std::shared_ptr<Helper>, Error>;

// One persona start at a time in the whole process.
Semaphore& persona_starting() {
    static Semaphore starting(1);
    return starting;
}

// One recovery-helper start at a time: a second start on a fresh directory
// would otherwise set up a second identity before either took the lock.
Semaphore& helper_starting() {
    static Semaphore starting(1);
    return starting;
}

std::string short_id(const std::optional<Key32>& id) {
    return id ? velkaron_encoding::text::hex(std::span(id->data(), 4)) : std::string();
}

// A fresh directory gets an identity and the settings file, off the
// runtime's workers (key generation and file writes).
asio::awaitable<std::expected<void, Error>> set_up(Daemon& main, paths::Paths dir, config::Config config) {
    if (core::has_identity(dir)) co_return std::expected<void, Error>{};
    auto work = [dir = std::move(dir), config = std::move(config)]() -> std::expected<void, Error> {
        auto prepared = setup::prepare(dir);
        if (!prepared) return std::unexpected(prepared.error());
        if (auto saved = config.save(dir.config()); !saved) return std::unexpected(saved.error());
        return setup::install(dir, std::move(*prepared), config, helper_name);
    };
    auto done = co_await main.runtime.spawn_blocking(std::move(work));
    if (!done) co_return std::unexpected(Error("cannot set up the recovery helper: " + done.error().message));
    co_return std::move(*done);
}

}  // namespace

asio::awaitable<HelperStarted> start(std::shared_ptr<Daemon> main, std::optional<std::uint16_t> port) {
    auto permit = co_await helper_starting().acquire();
    if (!permit) co_return HelperStarted(std::unexpect, Error("the recovery helper cannot start now"));
    {
        auto guard = lock(main->helper_mutex);
        if (main->recovery_helper) co_return main->recovery_helper;
    }
    auto dir = paths(main->paths);
    auto config = service_config(*main, helper_name);
    if (auto ready = co_await set_up(*main, dir, config); !ready) co_return HelperStarted(std::unexpect, ready.error());
    config.this_run.helper = true;

    HelperStarted started(std::unexpect, Error(""));
    if (port) {
        auto fixed = config;
        fixed.listen = listen(*main, *port);
        started = co_await run_service(dir, std::move(fixed), helper_thread);
        if (!started) {
            log().info("the recovery helper's port {} is taken ({}): another", *port, started.error().message());
        }
    }
    if (!started) started = co_await run_service(std::move(dir), std::move(config), helper_thread);
    if (!started) co_return started;
    {
        auto guard = lock(main->helper_mutex);
        main->recovery_helper = *started;
    }
    log().info("recovery helper {} started", short_id((*started)->identity()));
    co_return started;
}

asio::awaitable<HelperStarted> start_persona(std::shared_ptr<Daemon> main, Key32 persona) {
    // Held across the whole start and given back on every way out.
    auto permit = co_await persona_starting().acquire();
    if (!permit) co_return HelperStarted(std::unexpect, Error("the persona cannot start now"));
    {
        auto guard = lock(main->personas_mutex);
        if (auto found = main->personas.find(persona); found != main->personas.end()) co_return found->second;
    }
    auto dir = persona_paths(main->paths, persona);
    if (!core::has_identity(dir)) co_return HelperStarted(std::unexpect, Error("this device does not act as that persona"));
    auto config = service_config(*main, persona_name);
    config.this_run.persona = true;
    auto started = co_await run_service(std::move(dir), std::move(config), persona_thread);
    if (!started) co_return started;
    {
        auto guard = lock(main->personas_mutex);
        main->personas[persona] = *started;
    }
    log().info("persona {} started", short_id(persona));
    co_return started;
}

asio::awaitable<void> stop(std::shared_ptr<Daemon> main) {
    std::shared_ptr<Helper> taken;
    {
        auto guard = lock(main->helper_mutex);
        taken = std::exchange(main->recovery_helper, nullptr);
    }
    if (taken) co_await halt(std::move(taken));
}

asio::awaitable<void> stop_persona(std::shared_ptr<Daemon> main, Key32 persona, bool remove) {
    std::shared_ptr<Helper> taken;
    {
        auto guard = lock(main->personas_mutex);
        if (auto found = main->personas.find(persona); found != main->personas.end()) {
            taken = std::move(found->second);
            main->personas.erase(found);
        }
    }
    if (taken) {
        co_await halt(taken);
        // The instance's hub, and with it the directory's lock, goes here.
        taken.reset();
    }
    if (!remove) co_return;
    const auto dir = persona_paths(main->paths, persona).data_dir;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        log().warn("cannot remove {}: {}", dir.string(), ec.message());
    }
}

asio::awaitable<void> stop_all(std::shared_ptr<Daemon> main) {
    co_await stop(main);
    std::map<Key32, std::shared_ptr<Helper>> taken;
    {
        auto guard = lock(main->personas_mutex);
        taken.swap(main->personas);
    }
    for (auto& [id, persona] : taken) {
        co_await halt(persona);
        persona.reset();
    }
}

void network_changed(Daemon& main, const std::string& why) {
    std::vector<std::shared_ptr<Helper>> running;
    {
        auto helper_guard = lock(main.helper_mutex);
        auto personas_guard = lock(main.personas_mutex);
        if (main.recovery_helper) running.push_back(main.recovery_helper);
        for (const auto& [id, persona] : main.personas) running.push_back(persona);
    }
    for (const auto& instance : running) {
        instance->hub->runtime.spawn([hub = instance->hub, why]() -> asio::awaitable<void> {
            if (hub->sessions) hub->sessions->network_changed(why);
            co_return;
        });
    }
}

}  // namespace velkarond::helper
