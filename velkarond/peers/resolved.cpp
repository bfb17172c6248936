/*
 * Turns "host:port" texts into socket addresses and remembers in a JSON file what each text last
 * gave, so a name that stops resolving can still be tried at its earlier addresses. lookup gets an
 * answer or none; remembered takes that result and either records it or falls back on the file.
 * encode and parse are the two directions of the file's form. The file is the only state between
 * calls: remembered reads it anew each time and writes it back whole.
 */
#include "velkarond/peers/resolved.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/runtime.hpp"
#include "platform/timer.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/paths.hpp"

namespace velkarond::resolved {

namespace {

using nlohmann::json;

spdlog::logger& log() { return logger("velkarond::resolved"); }

// A clock set before 1970 gives a negative count, which the cast would turn into a huge age stamp;
// it becomes 0 instead.
std::uint64_t seconds_since_epoch(std::chrono::system_clock::time_point at) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Host and port of "host:port" or "[host]:port"; none without a decimal
// port.
std::optional<std::pair<std::string, std::string>> split(std::string_view text) {
    // The last colon parts the two, since an IPv6 host has colons of its own: "[::1]:443" gives
    // "[::1]" and "443".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    std::uint16_t number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole port must be digits that fit 16 bits: "80x" stops early and "70000" is out of
    // range, so both are refused.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // An empty host is what "[]:80" leaves. A zero byte would cut the name short in the C string
    // that getaddrinfo reads, and another name would be looked up.
    if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(host), std::string(port)};
}

std::optional<SocketAddr> from_sockaddr(const sockaddr* sa) {
    SocketAddr out;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        // An IPv4 address fills only the first 4 bytes of the field that holds 16 for IPv6.
        std::memcpy(out.ip.data(), &in->sin_addr, 4);
        out.port = ntohs(in->sin_port);
        return out;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
        out.v6 = true;
        std::memcpy(out.ip.data(), &in->sin6_addr, 16);
        out.port = ntohs(in->sin6_port);
        out.flow = ntohl(in->sin6_flowinfo);
        // Taken as it is: the scope id is in host byte order already, unlike the port and the
        // flow.
        out.scope = in->sin6_scope_id;
        return out;
    }
    return std::nullopt;
}

// The system resolver's answer, blocking.
std::optional<std::vector<SocketAddr>> resolve(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one answer per address
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
    std::vector<SocketAddr> out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (!a->ai_addr) continue;
        if (auto addr = from_sockaddr(a->ai_addr)) out.push_back(*addr);
    }
    ::freeaddrinfo(found);
    // An answer without a usable address counts as a failure, so a list that is returned has at
    // least one entry.
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<Answers> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return std::nullopt;
    return parse(text);
}

}  // namespace

std::string encode(const Answers& answers) {
    json out = json::object();
    for (const auto& [text, answer] : answers) {
        json addrs = json::array();
        for (const SocketAddr& addr : answer.addrs) addrs.push_back(socket_addr_text(addr));
        out[text] = {{"addrs", std::move(addrs)}, {"at", answer.at}};
    }
    // Names that are not valid UTF-8 get replacement characters; with the default handler dump
    // would throw on them.
    return out.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<Answers> parse(std::string_view text) {
    // Parsing without exceptions: broken text gives a discarded value, caught on the next line.
    const json in = json::parse(text, nullptr, false);
    if (in.is_discarded() || !in.is_object()) return std::nullopt;
    Answers answers;
    for (const auto& [name, entry] : in.items()) {
        if (!entry.is_object()) return std::nullopt;
        const auto addrs = entry.find("addrs");
        const auto at = entry.find("at");
        // One entry of the wrong form, such as a negative or fractional "at", refuses the whole
        // file; remembered then goes on as if nothing had been kept.
        if (addrs == entry.end() || at == entry.end() || !addrs->is_array() || !at->is_number_unsigned()) {
            return std::nullopt;
        }
        Resolved answer;
        answer.at = at->get<std::uint64_t>();
        for (const auto& item : *addrs) {
            if (!item.is_string()) return std::nullopt;
            auto addr = parse_socket_addr(item.get_ref<const std::string&>());
            if (!addr) return std::nullopt;
            answer.addrs.push_back(*addr);
        }
        answers.insert_or_assign(name, std::move(answer));
    }
    return answers;
}

// The text is taken by value because the coroutine is suspended while the resolver works, and the
// caller's string may be gone by then.
asio::awaitable<std::optional<std::vector<SocketAddr>>> lookup(std::string text) {
    // A literal address needs neither the resolver nor a pool thread.
    if (auto literal = parse_socket_addr(text)) co_return std::vector<SocketAddr>{*literal};
    auto parts = split(text);
    if (!parts) co_return std::nullopt;
    auto runtime = velkaron_platform::runtime::current();
    if (!runtime) co_return std::nullopt;
    // getaddrinfo cannot be cancelled: past the limit its answer is dropped
    // and the pool thread finishes it alone.
    auto work = [host = std::move(parts->first), port = std::move(parts->second)] { return resolve(host, port); };
    auto answer = co_await velkaron_platform::timer::timeout(lookup_limit, runtime->spawn_blocking(std::move(work)));
    // Two layers of none: the outer one when the limit passed, the inner one when the resolver
    // failed.
    if (!answer || !*answer) co_return std::nullopt;
    co_return std::move(**answer);
}

std::vector<SocketAddr> remembered(const std::filesystem::path& file, std::string_view text,
                                   const std::optional<std::vector<SocketAddr>>& answer,
                                   std::chrono::system_clock::time_point now) {
    Answers answers = read_file(file).value_or(Answers{});
    const std::string key(text);
    if (answer && !answer->empty()) {
        auto it = answers.find(key);
        // An unchanged answer leaves the file alone, so "at" is the time these addresses were
        // recorded, not when they were last confirmed. The order counts: the same addresses in
        // another order are written anew. A file holding too many names is still cut down.
        if (it != answers.end() && it->second.addrs == *answer && answers.size() <= kept_names) return *answer;
        answers.insert_or_assign(key, Resolved{*answer, seconds_since_epoch(now)});
        while (answers.size() > kept_names) {
            // The oldest answer; of equal ages the first text, as the map is
            // in text order.
            auto oldest = std::ranges::min_element(answers, {}, [](const auto& entry) { return entry.second.at; });
            answers.erase(oldest);
        }
        const std::string bytes = encode(answers);
        auto written = paths::write_private(
            file, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0600);
        // A failed write costs only the memory of this answer; the caller gets the fresh addresses
        // all the same.
        if (!written) log().debug("keeping what names resolved to: {}", written.error().message());
        return *answer;
    }
    auto it = answers.find(key);
    // Reached when the lookup failed or gave no address. An empty result means there is nothing to
    // try; otherwise the kept addresses are returned however old they are.
    if (it == answers.end() || it->second.addrs.empty()) return {};
    log().info("{} does not resolve now: trying what it gave before", key);
    return it->second.addrs;
}

}  // namespace velkarond::resolved
