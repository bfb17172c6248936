#include "interface/typed/write.hpp"

#include <algorithm>
#include <memory>

#include <spdlog/spdlog.h>

#include "encoding/codec.hpp"

namespace velkaron_interface::typed {

Measure measure(BodyRef body, std::span<const std::uint64_t> left_out) {
    Pass p = Pass::measuring(left_out);
    body.pass(p);
    return {p.count(), p.size(), p.valid()};
}

std::uint64_t write(BodyRef body, std::span<const std::uint64_t> left_out, Bytes& out) {
    Pass p = Pass::writing(left_out, out);
    body.pass(p);
    return p.count();
}

std::vector<Problem> invalid(BodyRef body, const At& path) {
    Pass p = Pass::checking(path);
    body.pass(p);
    std::vector<Problem> problems = std::move(p.problems());
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem& a, const Problem& b) { return a.name < b.name; });
    return problems;
}

Measured record_measured(BodyRef body) {
    const Measure m = measure(body);
    return {m.size + head_size(m.count), m.valid};
}

std::uint64_t record_len(BodyRef body) {
    return record_measured(body).size;
}

std::uint64_t record_len_except(BodyRef body, std::span<const std::uint64_t> left_out) {
    const Measure m = measure(body, left_out);
    return m.size + head_size(m.count);
}

void record_into(BodyRef body, Bytes& out) {
    const std::size_t at = out.size();
    out.push_back(0);
    const std::uint64_t count = write(body, {}, out);
    if (count < 16) {
        out[at] = static_cast<std::uint8_t>(count * 8 + velkaron_encoding::codec::TYPE_RECORD);
        return;
    }
    // Rare: the head needs more than one byte, so the fields move up.
    Bytes head;
    write_head(count, velkaron_encoding::codec::TYPE_RECORD, head);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at) + 1, head.begin() + 1, head.end());
    out[at] = head[0];
}

std::optional<std::string> record_check(BodyRef body, const At& path) {
    auto problems = invalid(body, path);
    if (problems.empty()) return std::nullopt;
    return std::move(problems.front().text);
}

void mistake(std::string_view message) {
    // The program may register a logger under the codec's name; otherwise the default one.
    std::shared_ptr<spdlog::logger> logger = spdlog::get("velkaron_interface::typed");
    spdlog::logger* target = logger ? logger.get() : spdlog::default_logger_raw();
    target->error("{}", message);
}

}  // namespace velkaron_interface::typed
