#include "velkarond/hub/options.hpp"

#include "velkarond/hub/text.hpp"

namespace velkarond {

namespace {

Error not_an_option(std::string_view word) {
    return Error(std::string(word) + " is not an option of velkarond");
}

}  // namespace

std::expected<Options, Error> read_options(std::span<const std::string_view> args) {
    Options out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view word = args[i];
        if (!is_utf8(word)) return std::unexpected(Error("an argument is not valid text"));
        if (word == "--listen" || word == "--name") {
            auto& slot = word == "--listen" ? out.listen : out.name;
            if (i + 1 == args.size()) {
                slot.reset();
                break;
            }
            const std::string_view value = args[++i];
            if (!is_utf8(value)) {
                return std::unexpected(Error("the value of " + std::string(word) +
                                             " is not valid text"));
            }
            slot = std::string(value);
        } else if (word == "--no-discovery") {
            out.no_discovery = true;
        } else if (word == "--store") {
            out.mode = Options::Mode::Store;
        } else if (word == "--clear") {
            out.mode = Options::Mode::Clear;
        } else {
            return std::unexpected(not_an_option(word));
        }
    }
    return out;
}

}  // namespace velkarond
