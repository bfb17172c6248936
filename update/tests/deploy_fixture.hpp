#pragma once
// A scratch installation for the deployment operations: the paths under a
// scratch folder, the fake service manager as runner, a prompt with answers
// given in advance, and programs made as small scripts around the test child
// that report a chosen version and run as a daemon of a chosen kind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/ctx.hpp"
#include "update/tests/fake_service_manager.hpp"
#include "update/tests/scratch.hpp"

namespace velkaron_update::testing {

// Answers in turn; none once they run out, as with no terminal.
class AnswerPrompt final : public system::Prompt {
  public:
    explicit AnswerPrompt(std::deque<std::optional<std::string>> answers = {}) : answers_(std::move(answers)) {}
    std::optional<std::string> ask(std::string_view question) override {
        questions.emplace_back(question);
        if (answers_.empty()) return std::nullopt;
        auto a = std::move(answers_.front());
        answers_.pop_front();
        return a;
    }
    std::vector<std::string> questions;

  private:
    std::deque<std::optional<std::string>> answers_;
};

// A program text: "version" prints `version` (nothing when empty), "daemon"
// runs the test child as a daemon `how` ("up", "exit:MS:STATUS", ...).
inline std::string program_text(const std::string& version, const std::string& how = "up") {
    const std::string child = beside_test_program(VELKARON_TEST_CHILD);
    std::string out = "#!/bin/sh\nif [ \"$1\" = version ]; then\n";
    if (!version.empty()) out += "  echo 'velkaron " + version + "'\n";
    out += "  exit 0\nfi\nexec '" + child + "' daemon '" + how + "'\n";
    return out;
}

inline void write_program(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    write_file(p, text);
    ::chmod(p.c_str(), 0755);
}

struct Deployment {
    ScratchDir dir;
    system::Ctx ctx;
    FakeServiceManager* services = nullptr;
    AnswerPrompt* prompt = nullptr;

    explicit Deployment(FakeServiceManager::Manager manager = FakeServiceManager::Manager::Running,
                        std::deque<std::optional<std::string>> answers = {}, unsigned start_limit_burst = 5) {
        ctx.paths = {dir / "bin", dir / "data" / "velkaron", dir / "config" / "velkaron",
                     dir / "config" / "systemd" / "user", dir / "data" / "velkaron-dev-releases"};
        ctx.target = "x86_64-unknown-linux-gnu";
        ctx.health_timeout = system::Seconds(3);
        ctx.health_poll = std::chrono::milliseconds(50);
        ctx.settle_time = std::chrono::milliseconds(300);
        FakeServiceManager::Options options;
        options.manager = manager;
        options.start_limit_burst = start_limit_burst;
        auto fake = std::make_unique<FakeServiceManager>(ctx.paths, options);
        services = fake.get();
        ctx.runner = std::move(fake);
        auto asker = std::make_unique<AnswerPrompt>(std::move(answers));
        prompt = asker.get();
        ctx.prompt = std::move(asker);
    }

    std::filesystem::path operator/(const std::filesystem::path& p) const { return dir / p; }
};

// The standard output and error of one call.
struct Said {
    std::string out;
    std::string err;
};

template <class F>
auto capture(Said& said, F&& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto result = f();
    said.out = ::testing::internal::GetCapturedStdout();
    said.err = ::testing::internal::GetCapturedStderr();
    return result;
}

}  // namespace velkaron_update::testing
