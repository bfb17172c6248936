/*
 * Lets tests drive code that takes a Runner without starting a process. Each run is stored as a
 * Call and then passed to the script, which can choose its answer by program, arguments or limit;
 * afterwards calls() gives them in order.
 */
#pragma once
// A Runner that answers from a script and records what it was asked.

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "update/runner.hpp"

namespace velkaron_update::testing {

struct Call {
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
};

class ScriptedRunner final : public system::Runner {
  public:
    using Answer = error::Result<system::Output>;
    using Script = std::function<Answer(const Call&)>;

    explicit ScriptedRunner(Script script) : script_(std::move(script)) {}

    // Every call gets the same answer.
    static Script always(Answer answer) {
        // The answer is captured by value, so the script stays usable after always returns.
        return [answer](const Call&) { return answer; };
    }

    error::Result<system::Output> run(const std::filesystem::path& program,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) override {
        calls_.push_back(Call{program.native(), args, limit});
        // The script gets a reference into calls_; a nested run could reallocate the vector and
        // leave it dangling.
        return script_(calls_.back());
    }

    const std::vector<Call>& calls() const { return calls_; }

  private:
    Script script_;
    std::vector<Call> calls_;
};

inline system::Output output(std::string out, std::string err, bool success) {
    return system::Output{std::move(out), std::move(err), success};
}

}  // namespace velkaron_update::testing
