/*
 * Reads and writes the line-based release manifest and guards it with a signature. For fetched
 * bytes the way in is verify_and_parse: it decodes the signature, verifies it over the raw
 * manifest, checks the encoding and hands the text to Manifest::parse. parse walks the lines once,
 * gathering each artifact section in an Open that finish checks and moves into the result. sign
 * and verify_and_parse get their bytes from signing_message, so a change there breaks existing
 * signatures.
 */
#include "update/manifest.hpp"

#include <cstring>

#include "encoding/text.hpp"
#include "update/build_info.hpp"
#include "encoding/unhex.hpp"
#include "update/text.hpp"
#include "update/version.hpp"

namespace velkaron_update::manifest {

namespace {

// Being part of the signed bytes, it keeps a signature the same key made over other data from
// passing for one over a manifest.
constexpr std::string_view signed_prefix = "velkaron release manifest v1\n";

error::Error fail(std::string text) { return error::Error::msg(std::move(text)); }

error::Error at_line(std::size_t line, std::string_view what) {
    return fail("manifest line " + std::to_string(line) + ": " + std::string(what));
}

bool triple_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_';
}

// Spaces, quotes and brackets are left out, so a target can stand in a section header as it is.
bool valid_triple(std::string_view triple) {
    if (triple.empty()) return false;
    for (const char c : triple)
        if (!triple_char(c)) return false;
    return true;
}

// A value of the line: a string between double quotes without escapes, or a
// number below 2^64.
struct Value {
    bool is_string = false;
    std::string text;  // the string's content, or the number's digits
    std::uint64_t number = 0;
};

std::optional<Value> read_value(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        const std::string_view inner = v.substr(1, v.size() - 2);
        for (const char c : inner) {
            const auto u = static_cast<unsigned char>(c);
            // With inner quotes and backslashes refused, the content needs no unescaping, and text
            // such as "a" "b" is not read as one string.
            if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') return std::nullopt;
        }
        return Value{true, std::string(inner), 0};
    }
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, which would wrap. At n = 1844674407370955161 a final 5
        // passes, giving 2^64 - 1, while a 6 makes the bound 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return Value{false, std::string(v), n};
}

// An artifact section being read.
struct Open {
    std::string target;
    // Empty until its key is seen, so finish can tell a missing size from size = 0.
    std::optional<std::string> file;
    std::optional<std::uint64_t> size;
    std::optional<Hash> blake3;
    std::optional<Hash> sha256;
};

enum class Section { Top, Artifact, Foreign };

// Takes the section by value because it moves the strings out. sha256 alone may be missing; a
// second section for one target is refused, since artifact_for would silently return the first.
error::Result<void> finish(Open open, std::vector<Artifact>& into) {
    const auto lacks = [&](std::string_view key) {
        return std::unexpected(fail("manifest artifact " + open.target + " lacks " + std::string(key)));
    };
    if (!open.file) return lacks("file");
    if (!open.size) return lacks("size");
    if (!open.blake3) return lacks("blake3");
    for (const Artifact& a : into)
        if (a.target == open.target)
            return std::unexpected(fail("manifest lists target " + open.target + " twice"));
    into.push_back({std::move(open.target), std::move(*open.file), *open.size, *open.blake3, open.sha256});
    return {};
}

std::string hex_of(const Hash& h) { return velkaron_encoding::text::hex(h); }

}  // namespace

// With "/" outside the set and no leading dot, neither "a/b" nor ".." can pass and lead to another
// directory.
bool valid_file_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        c == '+' || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

error::Result<Hash> parse_hash(std::string_view text, std::size_t line) {
    Hash out{};
    if (!velkaron_encoding::text::unhex(text, out)) return std::unexpected(at_line(line, "expected 64 hex digits"));
    return out;
}

// Checks that concern the whole text wait until after the loop, so the order of the top keys does
// not matter. No header leads back to Section::Top, so these keys must stand before the first
// section. When a key is repeated, the last value counts.
error::Result<Manifest> Manifest::parse(std::string_view text) {
    Manifest m;
    std::optional<std::uint64_t> format;
    std::optional<std::string> version;
    std::optional<Open> open;
    Section section = Section::Top;
    std::size_t number = 0;
    std::size_t at = 0;
    // The equality lets a last line without a line feed through: for "a\nb", of size 3, at goes 0,
    // 2, 4. A text that ends in a line feed yields one more empty line, which is skipped.
    while (at <= text.size()) {
        const auto end = text.find('\n', at);
        std::string_view raw = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() + 1 : end + 1;
        ++number;
        if (raw.ends_with('\r') && end != std::string_view::npos) raw.remove_suffix(1);
        const std::string_view line = text::trim(raw);
        // A "#" starts a comment only at the front of a line; after a value it becomes part of the
        // value and makes it bad.
        if (line.empty() || line.front() == '#') continue;

        if (line.front() == '[') {
            if (line.size() < 2 || line.back() != ']') return std::unexpected(at_line(number, "bad section header"));
            if (open) {
                if (auto done = finish(std::move(*open), m.artifacts); !done) return std::unexpected(done.error());
                // Needed because moving from an optional leaves it engaged: with a foreign section
                // next, the final finish would take the emptied section again.
                open.reset();
            }
            const std::string_view name = text::trim(line.substr(1, line.size() - 2));
            if (name.starts_with("artifact.")) {
                const std::string_view triple = name.substr(9);
                if (!valid_triple(triple)) return std::unexpected(at_line(number, "bad target triple"));
                open = Open{std::string(triple), {}, {}, {}, {}};
                section = Section::Artifact;
            } else {
                section = Section::Foreign;
            }
            continue;
        }

        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return std::unexpected(at_line(number, "expected key = value"));
        const std::string_view key = text::trim(line.substr(0, eq));
        const auto value = read_value(text::trim(line.substr(eq + 1)));
        // Comes before the section and key are looked at, so a malformed value fails even where it
        // would be ignored.
        if (!value) return std::unexpected(at_line(number, "bad value"));

        if (section == Section::Top) {
            if (key == "format") {
                if (value->is_string) return std::unexpected(at_line(number, "format must be a number"));
                format = value->number;
            } else if (key == "name" || key == "version" || key == "commit" || key == "date") {
                if (!value->is_string)
                    return std::unexpected(at_line(number, std::string(key) + " must be a string"));
                if (key == "name" && value->text != "velkaron")
                    return std::unexpected(fail("manifest is for \"" + value->text + "\", not velkaron"));
                if (key == "version") version = value->text;
                if (key == "commit") m.commit = value->text;
                if (key == "date") m.date = value->text;
            }
        } else if (section == Section::Artifact) {
            if (key == "file") {
                if (!value->is_string || !valid_file_name(value->text))
                    return std::unexpected(
                        at_line(number, "unsafe artifact file name \"" + value->text + "\""));
                // open holds a value whenever section is Artifact: both are set together, and a
                // header that resets open sets the section anew.
                open->file = value->text;
            } else if (key == "size") {
                if (value->is_string) return std::unexpected(at_line(number, "size must be a number"));
                open->size = value->number;
            } else if (key == "blake3" || key == "sha256") {
                // A number where a hash belongs has the wrong digits too.
                auto hash = parse_hash(value->is_string ? value->text : std::string(), number);
                if (!hash) return std::unexpected(hash.error());
                (key == "blake3" ? open->blake3 : open->sha256) = *hash;
            }
        }
    }
    if (open) {
        if (auto done = finish(std::move(*open), m.artifacts); !done) return std::unexpected(done.error());
    }
    if (!format) return std::unexpected(fail("manifest lacks a format line"));
    if (*format != 1)
        return std::unexpected(
            fail("manifest format " + std::to_string(*format) + " is newer than this binary understands"));
    if (!version) return std::unexpected(fail("manifest lacks a version"));
    if (auto parsed = version::Version::parse(*version); !parsed) return std::unexpected(parsed.error());
    if (m.artifacts.empty()) return std::unexpected(fail("manifest lists no artifacts"));
    m.version = std::move(*version);
    return m;
}

// Does no escaping or checking: the fields must already fit what read_value and the section header
// accept, or parse refuses the result. Rendering a parsed manifest drops its comments and spacing,
// so an existing signature need not fit the new text.
std::string Manifest::render() const {
    std::string out = "# Velkaron release manifest; verify with manifest.sig.\n";
    out += "format = 1\n";
    out += "name = \"velkaron\"\n";
    out += "version = \"" + version + "\"\n";
    if (commit) out += "commit = \"" + *commit + "\"\n";
    if (date) out += "date = \"" + *date + "\"\n";
    for (const Artifact& a : artifacts) {
        out += "\n[artifact." + a.target + "]\n";
        out += "file = \"" + a.file + "\"\n";
        out += "size = " + std::to_string(a.size) + "\n";
        out += "blake3 = \"" + hex_of(a.blake3) + "\"\n";
        if (a.sha256) out += "sha256 = \"" + hex_of(*a.sha256) + "\"\n";
    }
    return out;
}

// The pointer leads into artifacts and ends with the manifest or with a change to that list; null
// means no build fits.
const Artifact* Manifest::artifact_for(std::string_view target) const {
    for (const Artifact& a : artifacts)
        if (a.target == target) return &a;
    constexpr std::string_view gnu = "-linux-gnu";
    if (!target.ends_with(gnu)) return nullptr;
    // "x86_64-unknown-linux-gnu" loses its last 10 characters and becomes
    // "x86_64-unknown-linux-musl". The exact target was tried first, so this serves only as a
    // fallback.
    const std::string musl = std::string(target.substr(0, target.size() - gnu.size())) + "-linux-musl";
    for (const Artifact& a : artifacts)
        if (a.target == musl) return &a;
    return nullptr;
}

std::vector<std::uint8_t> signing_message(std::span<const std::uint8_t> manifest) {
    std::vector<std::uint8_t> out(signed_prefix.size() + manifest.size());
    std::memcpy(out.data(), signed_prefix.data(), signed_prefix.size());
    // memcpy must not be given the null pointer an empty span may hold, even for zero bytes.
    if (!manifest.empty()) std::memcpy(out.data() + signed_prefix.size(), manifest.data(), manifest.size());
    return out;
}

std::string sign(const velkaron_crypto::sign::SigningKey& key, std::span<const std::uint8_t> manifest) {
    return velkaron_encoding::text::hex(key.sign(signing_message(manifest))) + "\n";
}

error::Result<Manifest> verify_and_parse(std::span<const std::uint8_t, 32> release_key,
                                         std::span<const std::uint8_t> manifest,
                                         std::span<const std::uint8_t> signature) {
    const std::string_view sig_text(reinterpret_cast<const char*>(signature.data()), signature.size());
    if (!text::valid(sig_text)) return std::unexpected(fail("manifest.sig is not text"));
    velkaron_crypto::sign::Signature sig{};
    if (!velkaron_encoding::text::unhex(text::trim(sig_text), sig))
        return std::unexpected(fail("manifest.sig is not a 64-byte hex signature"));
    if (!velkaron_crypto::sign::verify(release_key, signing_message(manifest), sig)) {
        return std::unexpected(fail("the release manifest's signature is not valid for this binary's release key (" +
                                    build_info::key_fingerprint(release_key) + "); refusing to use it"));
    }
    const std::string_view body(reinterpret_cast<const char*>(manifest.data()), manifest.size());
    // valid_up_to gives the length of the good start, so the offset in the message is that of the
    // first bad byte, counted from 0.
    if (const std::size_t good = text::valid_up_to(body); good != body.size()) {
        return std::unexpected(
            fail("invalid UTF-8 sequence at byte " + std::to_string(good)).context("manifest is not UTF-8"));
    }
    return Manifest::parse(body);
}

}  // namespace velkaron_update::manifest
