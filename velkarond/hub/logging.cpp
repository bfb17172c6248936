#include "velkarond/hub/logging.hpp"

#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "velkarond/hub/log_file.hpp"

namespace velkarond {

namespace {

// No format shows the module that logged.
constexpr const char* full_pattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%-7l%$ %v";
constexpr const char* journal_pattern = "%l %v";

void set_pattern(spdlog::sinks::sink& sink, const char* pattern) {
    sink.set_formatter(
        std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc));
}

std::shared_ptr<spdlog::sinks::sink> stderr_sink(bool journal) {
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (journal) {
        sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::never);
        set_pattern(*sink, journal_pattern);
    } else {
        sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
            spdlog::color_mode::automatic);
        set_pattern(*sink, full_pattern);
    }
    return sink;
}

struct Registry {
    std::mutex mutex;
    bool installed = false;
    std::shared_ptr<spdlog::sinks::sink> sink = stderr_sink(false);
    LogFilter filter = LogFilter::parse("info");
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: logging may outlive statics
    return *r;
}

}  // namespace

spdlog::logger& logger(std::string_view module) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(module);
    if (it == r.loggers.end()) {
        auto made = std::make_shared<spdlog::logger>(std::string(module), r.sink);
        made->set_level(r.filter.level_for(module));
        it = r.loggers.emplace(std::string(module), std::move(made)).first;
    }
    return *it->second;
}

std::string filter_text(const Env& env) {
    if (auto text = env.text("VELKARON_LOG")) return *text;
    if (auto text = env.text("SPDLOG_LEVEL")) return *text;
    return "info";
}

LogSetup plan_logging(const Env& env) {
    LogSetup setup;
    setup.filter = filter_text(env);
    const bool journal = env.is_set("JOURNAL_STREAM");
    if (auto path = env.var("VELKARON_LOG_FILE")) {
        const std::filesystem::path file_path(*path);
        std::error_code ec;
        if (file_path.has_parent_path()) std::filesystem::create_directories(file_path.parent_path(), ec);
        auto file = std::make_unique<LogFile>(file_path);
        file->open();
        if (file->is_open()) {
            setup.destination = LogSetup::Destination::File;
            setup.sink = std::make_shared<LogFileSink>(std::move(file));
            set_pattern(*setup.sink, full_pattern);
            return setup;
        }
    }
    setup.destination = journal ? LogSetup::Destination::Journal : LogSetup::Destination::Stderr;
    setup.sink = stderr_sink(journal);
    return setup;
}

void init_logging(const Env& env) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.installed) return;
    LogSetup setup = plan_logging(env);
    r.installed = true;
    r.sink = setup.sink;
    r.filter = LogFilter::parse(setup.filter);
    for (auto& [name, log] : r.loggers) {
        log->sinks().assign({r.sink});
        log->set_level(r.filter.level_for(name));
    }
}

}  // namespace velkarond
