/*
 * Reads the marker file into a MarkerState and turns that state into a pass, a refusal text, a
 * report or a yes or no on removal. of() does the reading: it checks the file type, trims the
 * text, parses the number and compares it with the version constant. When there is no marker,
 * holds_something() decides between an empty directory and an old store. check(), report() and
 * removable_unasked() all start from of() and differ in what they make of its kinds. Nothing is
 * cached, so a call sees the disk as it is at that moment through the given FileOps.
 */
#include "velkarond/control/format.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "interface/request.hpp"
#include "interface/table/requests.hpp"
#include "velkarond/control/clear_found.hpp"
#include "velkarond/store/private_write.hpp"

namespace velkarond::format {

namespace fops = velkaron_platform::file_ops;
using Kind = MarkerState::Kind;

namespace {

// The next code point of well-formed UTF-8 at `at`, advancing it; none for
// anything else (overlong forms, surrogates and values past U+10FFFF).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
    // The cast matters where char is signed: a lead byte such as 0xC2 would be negative, pass the
    // test below 0x80 and be taken for ASCII.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    char32_t cp = 0;
    // The smallest value that needs this length. It exposes overlong forms: C0 AF decodes to 0x2F,
    // which is below 0x80, and is refused.
    char32_t least = 0;
    if (lead < 0x80) {
        at += 1;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text fails here, before any byte past the end is read.
    // On failure `at` stays where it was.
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        // Each following byte adds six bits. For C2 A0 the lead leaves 0x02, and (0x02 << 6) |
        // 0x20 gives 0xA0, the no-break space.
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    at += length;
    return cp;
}

// The Unicode White_Space property.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The text between leading and trailing white space; none when not UTF-8.
std::optional<std::string_view> trimmed_utf8(std::string_view text) {
    // text.size() stands for "nothing but white space so far"; a real start is always smaller.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        auto cp = next_code_point(text, at);
        // One malformed sequence anywhere fails the whole text, even where it would follow a good
        // number.
        if (!cp) return std::nullopt;
        if (!white_space(*cp)) {
            if (begin == text.size()) begin = start;
            // `end` moves past the latest visible character, so inner white space stays: " 2 3\n"
            // gives "2 3", which version_number then refuses.
            end = at;
        }
    }
    // Blank text is an empty view and not a failure, so of() reports an empty marker as
    // Unrecognised, while bytes that are not UTF-8 give CannotRead.
    if (begin == text.size()) return std::string_view();
    return text.substr(begin, end - begin);
}

// At most one leading '+', then ASCII digits only, below 2^64.
std::optional<std::uint64_t> version_number(std::string_view text) {
    // "+2" reads as 2. "++2" fails at the second sign, and a lone "+" leaves nothing to read.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the product could wrap round. With n at
        // 1844674407370955161, a digit of 5 still fits and gives 2^64 - 1, while 6 is refused.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

}  // namespace

fs::path marker(const fs::path& data_dir) { return data_dir / "format"; }

namespace {

// not_a_directory counts as absence too: when a parent in the path is a plain file, no marker can
// be there. Other errors, such as denied permission, must not pass for an empty store.
bool not_found(std::error_code e) {
    return e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory;
}

// Data without a marker is taken as version 1, so check() calls it an earlier version.
MarkerState without_marker(const fs::path& data_dir, FileOps& ops) {
    if (holds_something(data_dir, ops)) return {Kind::OtherVersion, 1};
    return {Kind::Empty, 0};
}

}  // namespace

MarkerState of(const fs::path& data_dir, FileOps& ops) {
    // Only a regular file is opened: a folder, a link or a pipe named
    // `format` cannot be read as a marker.
    auto meta = ops.stat(marker(data_dir), false);
    if (!meta) return not_found(meta.error()) ? without_marker(data_dir, ops) : MarkerState{Kind::CannotRead, 0};
    if (meta->type != fops::FileType::Regular) return {Kind::CannotRead, 0};
    auto bytes = fops::read_file(ops, marker(data_dir));
    // The file may vanish between the stat and this read, so absence is handled here once more.
    if (!bytes) return not_found(bytes.error()) ? without_marker(data_dir, ops) : MarkerState{Kind::CannotRead, 0};
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto inner = trimmed_utf8(text);
    if (!inner) return {Kind::CannotRead, 0};
    auto n = version_number(*inner);
    if (!n) return {Kind::Unrecognised, 0};
    // Compared as a number, so "2", "+2" and "02\n" are all Current.
    if (*n == version) return {Kind::Current, 0};
    return {Kind::OtherVersion, *n};
}

std::expected<void, Error> check(const fs::path& data_dir, FileOps& ops) {
    const MarkerState state = of(data_dir, ops);
    switch (state.kind) {
        case Kind::Current:
        case Kind::Empty:
            return {};
        case Kind::CannotRead:
            return std::unexpected(Error(cannot_tell(data_dir)));
        case Kind::Unrecognised:
            return std::unexpected(Error(refusal(data_dir, "another version")));
        case Kind::OtherVersion:
            // `other` is never equal to `version` here, since of() returns Current for that, so
            // "not smaller" means later.
            return std::unexpected(Error(
                refusal(data_dir, state.other < version ? "an earlier version" : "a later version")));
    }
    return {};
}

std::expected<void, Error> write(const fs::path& data_dir, FileOps& ops) {
    // Folders made here are made durable by flushing their parents, so that
    // the marker never outlives the folder that holds it.
    std::vector<fs::path> missing;
    // Must run before the folders are created, or none would be missing. If /a exists and the
    // target is /a/b/c, this collects /a/b/c and /a/b, and the loop below flushes /a/b and /a. The
    // root test ends the walk, because the root is its own parent.
    for (fs::path at = data_dir; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        if (ops.stat(at, true)) break;
        missing.push_back(at);
    }
    if (auto made = fops::create_directories(ops, data_dir); !made) {
        return std::unexpected(Error::io("cannot create the data directory " + data_dir.string(), made.error()));
    }
    for (const fs::path& made : missing) {
        // A relative path of one part, such as "data", has an empty parent; its entry lives in the
        // current directory.
        const fs::path parent = made.parent_path().empty() ? fs::path(".") : made.parent_path();
        if (auto flushed = fops::flush_directory(ops, parent); !flushed) {
            return std::unexpected(Error::io("cannot flush " + parent.string(), flushed.error()));
        }
    }
    // The digit must change together with `version`, or of() would not find a freshly written
    // store Current. Reading trims the newline.
    static constexpr std::uint8_t content[] = {'2', '\n'};
    if (auto written = core::write_private(ops, marker(data_dir), content); !written) {
        return std::unexpected(Error::io("cannot write " + marker(data_dir).string(), written.error()));
    }
    return {};
}

std::string refusal(const fs::path& data_dir, std::string_view which) {
    std::string out = "The Velkaron data in " + data_dir.string() + " was written by ";
    out += which;
    out +=
        " of Velkaron, and this version cannot read it. Nothing was changed. You can keep running "
        "the version that wrote it. Or copy out the files you want with that version, then run "
        "`velkaron clear` and `velkaron init` with this one to start again.";
    return out;
}

std::string cannot_tell(const fs::path& data_dir) {
    return "Velkaron cannot tell which version wrote the data in " + data_dir.string() +
           ": its `format` file is there and cannot be read. Nothing was changed. Look at that "
           "file; `velkaron clear` removes the data, and asks first.";
}

// A failed stat or listing counts as nothing found, as does an identity.log of size zero. The walk
// through the blobs comes last because it may be deep.
bool holds_something(const fs::path& data_dir, FileOps& ops) {
    if (auto meta = ops.stat(data_dir / "identity.log", true); meta && meta->size != 0) return true;
    if (auto listed = ops.list(data_dir / "spaces"); listed && !listed->empty()) return true;
    return holds_a_file(data_dir / "blobs" / "objects", ops);
}

// Goes depth first and stops at the first entry that is not a folder. A tree of empty folders,
// however deep, holds no file.
bool holds_a_file(const fs::path& folder, FileOps& ops) {
    auto listed = ops.list(folder);
    if (!listed) return false;
    for (const fops::DirEntry& item : *listed) {
        if (item.metadata.type == fops::FileType::Directory) {
            if (holds_a_file(folder / item.name, ops)) return true;
        } else {
            return true;
        }
    }
    return false;
}

// `holds` is filled in whatever the marker says. written_by and refusal are set only for the two
// kinds that answer "other".
std::vector<std::uint8_t> report(const fs::path& data_dir, FileOps& ops) {
    namespace table = velkaron_interface::table;
    table::StoreReply reply;
    reply.holds = clear::found(data_dir, ops);
    const MarkerState state = of(data_dir, ops);
    switch (state.kind) {
        case Kind::Current:
            reply.store = "current";
            break;
        case Kind::Empty:
            reply.store = "empty";
            break;
        case Kind::CannotRead:
            reply.store = "unreadable";
            break;
        case Kind::Unrecognised:
            reply.store = "other";
            reply.written_by = "another";
            reply.refusal = refusal(data_dir, "another version");
            break;
        case Kind::OtherVersion:
            reply.store = "other";
            reply.written_by = state.other < version ? "earlier" : "later";
            reply.refusal = refusal(data_dir, state.other < version ? "an earlier version" : "a later version");
            break;
    }
    return velkaron_interface::typed::reply_body(table::PROGRAM_STORE.name, reply);
}

// An unreadable marker gives false, since its version is unknown. The second test matters when a
// marker exists: a directory with only a `format` file naming version 1 holds no store, so the
// answer is false.
bool removable_unasked(const fs::path& data_dir, FileOps& ops) {
    const MarkerState state = of(data_dir, ops);
    if (state.kind != Kind::Unrecognised && state.kind != Kind::OtherVersion) return false;
    return holds_something(data_dir, ops);
}

}  // namespace velkarond::format
