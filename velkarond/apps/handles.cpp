/*
 * Computes the handles that stand for spaces, members and files, as a keyed hash cut to its first
 * bytes. The three specific functions differ only in label and value and all go through handle
 * with the key from hub.apps. The same inputs give the same handle, which is what lets a later
 * request recompute one and compare it with same.
 */
#include "velkarond/apps/handles.hpp"

#include <algorithm>

#include "crypto/derive.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/apps/apps.hpp"

namespace velkarond::apps {

namespace handles_cpp {

// Lowest byte first on any host: 258 becomes 2, 1 and six zeros.
std::array<std::uint8_t, 8> le(std::uint64_t n) {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Bytes labelled(std::string_view word, const Id& space) {
    Bytes out(word.begin(), word.end());
    out.insert(out.end(), space.begin(), space.end());
    return out;
}

}  // namespace handles_cpp

Handle handle(const velkaron_crypto::secret::Secret32& key, std::string_view program,
              std::span<const std::uint8_t> label, std::span<const std::uint8_t> value) {
    using namespace handles_cpp;
    // The lengths keep the parts apart: without them program "ab" with label "c" would hash like
    // "a" with "bc". The value comes last and needs none.
    const auto program_len = le(program.size());
    const auto label_len = le(label.size());
    const auto digest = velkaron_crypto::derive::keyed_hash_parts(
        key.bytes(), {program_len, bytes_of(program), label_len, label, value});
    Handle out;
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

Handle space_handle(daemon::Daemon& hub, std::string_view program, const Id& space) {
    const std::string_view label = "space";
    return handle(hub.apps->handle_key(*hub.keys), program, handles_cpp::bytes_of(label), space);
}

Handle member_handle(daemon::Daemon& hub, std::string_view program, const Id& space, const Id& identity) {
    // The space is in the label, so one identity has unrelated handles in two spaces.
    return handle(hub.apps->handle_key(*hub.keys), program, handles_cpp::labelled("member", space), identity);
}

Handle file_handle(daemon::Daemon& hub, std::string_view program, const Id& space, const Record& reference) {
    return handle(hub.apps->handle_key(*hub.keys), program, handles_cpp::labelled("file", space), reference.encode());
}

bool same(const Handle& a, std::span<const std::uint8_t> b) { return velkaron_crypto::derive::ct_eq(a, b); }

}  // namespace velkarond::apps
