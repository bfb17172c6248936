// The release manifest: its parse cases, the artifact for a target, the
// signature file, and a render, sign and verify round trip.

#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include "update/build_info.hpp"
#include "update/tests/release.hpp"

namespace velkaron_update::manifest {
namespace {

using testing::bytes_of;

// Both are 64 hex digits, so 32 bytes of 0xaa and of 0xbb. The second is in upper case because
// parsing must take either case.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'B');

// Starts with a newline so that it can follow any text that ends its own line, and holds just the
// three keys an artifact must have. sha256 is left out because it is optional.
std::string good_artifact(const std::string& target = "x86_64-unknown-linux-gnu") {
    return "\n[artifact." + target + "]\nfile = \"velkaron\"\nsize = 10\nblake3 = \"" + hash_a + "\"\n";
}

// Three lines long, which fixes the line numbers expected below: in head + "\n[artifact.t]\nsize =
// 1.5\n" the blank line is 4, the section header 5 and the key 6.
const std::string head = "format = 1\nname = \"velkaron\"\nversion = \"1.2.3\"\n";

TEST(ReleaseManifest, ParseRefusesWithTheLineAndTheReason) {
    // The size 18446744073709551616 is 2^64, one more than 64 unsigned bits can hold, and must be
    // refused, not wrapped to 0. The artifact with only a file lacks both size and blake3, and
    // size is the one named. The last row shows that a section the parser has no use for still has
    // its values checked.
    const std::pair<std::string, std::string> cases[] = {
        {"format = 1\n[x\n", "manifest line 2: bad section header"},
        {"format = 1\n[\n", "manifest line 2: bad section header"},
        {"[artifact.]\n", "manifest line 1: bad target triple"},
        {"[artifact.a/b]\n", "manifest line 1: bad target triple"},
        {"format\n", "manifest line 1: expected key = value"},
        {"format = \"1\"\n", "manifest line 1: format must be a number"},
        {"version = 1\n", "manifest line 1: version must be a string"},
        {"commit = 1\n", "manifest line 1: commit must be a string"},
        {"name = \"other\"\n", "manifest is for \"other\", not velkaron"},
        {"x = 'single'\n", "manifest line 1: bad value"},
        {"x = \"a\\\"b\"\n", "manifest line 1: bad value"},
        {"x = \"tab\there\"\n", "manifest line 1: bad value"},
        {"x = \"\n", "manifest line 1: bad value"},
        {"x =\n", "manifest line 1: bad value"},
        {head + "\n[artifact.t]\nsize = \"10\"\n", "manifest line 6: size must be a number"},
        {head + "\n[artifact.t]\nsize = +10\n", "manifest line 6: bad value"},
        {head + "\n[artifact.t]\nsize = 1.5\n", "manifest line 6: bad value"},
        {head + "\n[artifact.t]\nsize = 18446744073709551616\n", "manifest line 6: bad value"},
        {head + "\n[artifact.t]\nfile = \".hidden\"\n", "manifest line 6: unsafe artifact file name \".hidden\""},
        {head + "\n[artifact.t]\nfile = \"a/b\"\n", "manifest line 6: unsafe artifact file name \"a/b\""},
        {head + "\n[artifact.t]\nfile = \"a b\"\n", "manifest line 6: unsafe artifact file name \"a b\""},
        {head + "\n[artifact.t]\nfile = 7\n", "manifest line 6: unsafe artifact file name \"7\""},
        {head + "\n[artifact.t]\nblake3 = \"abc\"\n", "manifest line 6: expected 64 hex digits"},
        {head + "\n[artifact.t]\nsha256 = \"" + std::string(63, 'a') + "g\"\n", "manifest line 6: expected 64 hex digits"},
        {head + "\n[artifact.t]\nfile = \"f\"\nsize = 1\n", "manifest artifact t lacks blake3"},
        {head + "\n[artifact.t]\nsize = 1\nblake3 = \"" + hash_a + "\"\n", "manifest artifact t lacks file"},
        {head + "\n[artifact.t]\nfile = \"f\"\n[other]\n", "manifest artifact t lacks size"},
        {head + good_artifact("t") + good_artifact("t"), "manifest lists target t twice"},
        {"name = \"velkaron\"\nversion = \"1.2.3\"\n" + good_artifact(), "manifest lacks a format line"},
        {"format = 2\nversion = \"1.2.3\"\n" + good_artifact(), "manifest format 2 is newer than this binary understands"},
        {"format = 0\nversion = \"1.2.3\"\n" + good_artifact(), "manifest format 0 is newer than this binary understands"},
        {"format = 1\n" + good_artifact(), "manifest lacks a version"},
        {"format = 1\nversion = \"1.2\"\n" + good_artifact(), "not a semantic version: \"1.2\""},
        {head, "manifest lists no artifacts"},
        {head + "[other]\nx = 'bad'\n" + good_artifact(), "manifest line 5: bad value"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto got = Manifest::parse(text);
        // ASSERT, not EXPECT, because the next line reads an error that an accepted text would not
        // have.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), message);
    }
}

TEST(ReleaseManifest, ParseAcceptsWhatItMayAndKeepsTheVersionText) {
    // No name line; comments, blank and padded lines; a foreign section with
    // well-formed keys; a repeated key; carriage returns; no sha256; an
    // upper-case hash.
    const std::string text =
        "# comment\r\n  format = 1  \r\nversion = \"01.2.3-rc.1+b\"\r\ncommit = \"abc\"\r\nfuture = 5\r\n"
        "[ notes ]\r\nwhatever = \"x\"\r\n"
        "[artifact.x86_64-unknown-linux-musl]\r\nfile = \"old\"\r\nfile = \"velkaron-musl\"\r\nsize = 3\r\n"
        "blake3 = \"" + hash_b + "\"\r\nunknown = 1\r\n"
        "[artifact.aarch64-apple-darwin]\nfile = \"velkaron_mac+1.x\"\nsize = 0\nblake3 = \"" + hash_a +
        "\"\nsha256 = \"" + hash_a + "\"";
    auto got = Manifest::parse(text);
    ASSERT_TRUE(got) << got.error().message();
    // Strict semantic versioning forbids the leading zero in "01", yet the text is accepted and
    // comes back as written, not normalised.
    EXPECT_EQ(got->version, "01.2.3-rc.1+b");
    EXPECT_EQ(got->commit, "abc");
    EXPECT_EQ(got->date, std::nullopt);
    // The notes section adds no entry. The two artifacts keep the order of the text, which the
    // indexes below rely on.
    ASSERT_EQ(got->artifacts.size(), 2u);
    const Artifact& musl = got->artifacts[0];
    EXPECT_EQ(musl.target, "x86_64-unknown-linux-musl");
    // This section gives file twice; the later value replaces "old".
    EXPECT_EQ(musl.file, "velkaron-musl");
    EXPECT_EQ(musl.size, 3u);
    EXPECT_EQ(musl.blake3, *parse_hash(hash_b, 1));
    // The line above would miss a decoding mistake that parse and parse_hash share, so this one
    // names the byte: the digits "BB" must give 0xbb.
    EXPECT_EQ(musl.blake3[0], 0xbb);
    EXPECT_EQ(musl.sha256, std::nullopt);
    // This key stands on the last line of the text, which has no line end and must still be read.
    EXPECT_EQ(got->artifacts[1].sha256, *parse_hash(hash_a, 1));
}

TEST(ReleaseManifest, ArtifactForFallsBackFromGnuToMuslOnly) {
    Manifest m;
    m.version = "1.0.0";
    // Each file name is a single letter, so the rows below can tell which entry was chosen.
    m.artifacts = {{"x86_64-unknown-linux-musl", "m", 1, {}, {}},
                   {"aarch64-unknown-linux-gnu", "a", 1, {}, {}},
                   {"x86_64-pc-windows-gnu", "w", 1, {}, {}}};
    // The first row falls back: x86_64 gnu has no entry yet, so the musl one, "m", is given. The
    // reverse is denied for aarch64 musl, Windows msvc does not take the Windows gnu entry, and
    // i686 does not borrow from another architecture.
    const std::pair<const char*, const char*> cases[] = {
        {"x86_64-unknown-linux-gnu", "m"},
        {"x86_64-unknown-linux-musl", "m"},
        {"aarch64-unknown-linux-gnu", "a"},
        {"aarch64-unknown-linux-musl", nullptr},
        {"x86_64-pc-windows-msvc", nullptr},
        {"i686-unknown-linux-gnu", nullptr},
        {"x86_64-pc-windows-gnu", "w"},
    };
    for (const auto& [target, file] : cases) {
        const Artifact* a = m.artifact_for(target);
        if (file == nullptr) {
            EXPECT_EQ(a, nullptr) << target;
        } else {
            ASSERT_NE(a, nullptr) << target;
            EXPECT_EQ(a->file, file) << target;
        }
    }
    // Its own entry wins over the fallback.
    m.artifacts.push_back({"x86_64-unknown-linux-gnu", "g", 1, {}, {}});
    // The gnu entry now stands behind the musl one in the list, so a single pass that took the
    // first acceptable entry would wrongly answer "m".
    EXPECT_EQ(m.artifact_for("x86_64-unknown-linux-gnu")->file, "g");
}

TEST(ReleaseManifest, FileNamesAreSafe) {
    // A dot is refused only in front: "x." passes here, while ".x" fails below.
    for (const char* ok : {"velkaron", "a+b-c.d_e", "A9", "x."}) EXPECT_TRUE(valid_file_name(ok)) << ok;
    // The bytes c3 a9 are one valid UTF-8 letter, so it is being outside ASCII that gets the name
    // refused, not a broken encoding.
    for (const char* bad : {"", ".", ".x", "a/b", "a\\b", "a b", "caf\xc3\xa9", "a:b"})
        EXPECT_FALSE(valid_file_name(bad)) << bad;
    // 255 bytes is the longest name accepted; the next line goes one over.
    EXPECT_TRUE(valid_file_name(std::string(255, 'a')));
    EXPECT_FALSE(valid_file_name(std::string(256, 'a')));
}

TEST(ReleaseManifest, RenderSignAndVerifyRoundTrip) {
    testing::Release release("0.2.0-rc.1");
    release.manifest.commit = "0123456789ab";
    release.manifest.date = "2026-12-17";
    release.with("x86_64-unknown-linux-gnu", "program bytes");
    // With no sha256 and a blake3 of 32 zero bytes, the end of the rendered text can be written
    // out in full below.
    release.manifest.artifacts.push_back({"aarch64-unknown-linux-musl", "arm", 5, {}, std::nullopt});

    const std::string text = release.text();
    // The expected prefix stops at the opening quote of the first hash, so no computed digits need
    // to be written here. The size 13 is the length of "program bytes".
    EXPECT_TRUE(text.starts_with("# Velkaron release manifest; verify with manifest.sig.\nformat = 1\n"
                                 "name = \"velkaron\"\nversion = \"0.2.0-rc.1\"\ncommit = \"0123456789ab\"\n"
                                 "date = \"2026-12-17\"\n\n[artifact.x86_64-unknown-linux-gnu]\n"
                                 "file = \"velkaron-x86_64-unknown-linux-gnu\"\nsize = 13\nblake3 = \""))
        << text;
    // A blank line parts the artifacts. Since the text ends right after blake3, an absent sha256
    // must leave no line behind.
    EXPECT_TRUE(text.ends_with("\n\n[artifact.aarch64-unknown-linux-musl]\nfile = \"arm\"\nsize = 5\nblake3 = \"" +
                               std::string(64, '0') + "\"\n"));

    // signature() renders the manifest anew and signs that, so it fits the text taken above only
    // while the manifest has not been changed in between.
    const std::string sig = release.signature();
    // 64 signature bytes make 128 hex digits, and the line end is the 129th character. The search
    // below finds its first character outside lower-case hex at 128, which is that line end.
    ASSERT_EQ(sig.size(), 129u);
    EXPECT_EQ(sig.back(), '\n');
    EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), 128u);

    auto verified = verify_and_parse(release.public_key(), bytes_of(text), bytes_of(sig));
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(*verified, release.manifest);

    // The signed message is the fixed line and the bytes as stored.
    const auto message = signing_message(bytes_of("ab"));
    EXPECT_EQ(std::string(message.begin(), message.end()), "velkaron release manifest v1\nab");
    // 28 characters of fixed text, one line feed and the two bytes of "ab".
    EXPECT_EQ(message.size(), 31u);
}

TEST(ReleaseManifest, VerifyChecksTheSignatureFileThenTheKeyThenTheText) {
    testing::Release release("1.0.0");
    release.with("t", "x");
    const std::string text = release.text();
    const std::string sig = release.signature();
    std::string upper = sig;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    // The line end passes through unchanged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Accepted: upper case with a line end, and surrounding white space.
    for (const std::string& ok : {upper, "  " + sig.substr(0, 128) + "\r\n\n"}) {
        EXPECT_TRUE(verify_and_parse(release.public_key(), bytes_of(text), bytes_of(ok))) << ok;
    }

    // Each Release generates its own key when constructed, so this one has a different key
    // although the version is the same.
    const testing::Release other("1.0.0");
    // The message names the fingerprint of the key passed in for the check, not of the key that
    // made the signature.
    const std::string wrong_key_message = "the release manifest's signature is not valid for this binary's release key (" +
                                          build_info::key_fingerprint(other.public_key()) + "); refusing to use it";
    std::string changed = text;
    // The third byte from the end comes just before the closing quote and the line feed, so it is
    // the last digit of a hash. Flipping its low bit can turn f into g, which the parser would
    // refuse, yet the message expected below is the signature's, because that check comes before
    // parsing.
    changed[changed.size() - 3] ^= 1;
    struct Case {
        // A view, not a copy: release and other must outlive the table.
        std::span<const std::uint8_t, 32> key;
        std::string manifest;
        std::string signature;
        std::string message;
    };
    // A cut at 126 digits leaves 63 whole bytes; 127 digits and a g have the right length but a
    // wrong character. Both, like the empty file, are refused for their form with a message that
    // names no key.
    const Case cases[] = {
        {release.public_key(), text, "\xff" + sig, "manifest.sig is not text"},
        {release.public_key(), text, sig.substr(0, 126) + "\n", "manifest.sig is not a 64-byte hex signature"},
        {release.public_key(), text, sig.substr(0, 127) + "g", "manifest.sig is not a 64-byte hex signature"},
        {release.public_key(), text, "", "manifest.sig is not a 64-byte hex signature"},
        {other.public_key(), text, sig, wrong_key_message},
        {release.public_key(), changed,  sig,
         "the release manifest's signature is not valid for this binary's release key (" +
             build_info::key_fingerprint(release.public_key()) + "); refusing to use it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        auto got = verify_and_parse(c.key, bytes_of(c.manifest), bytes_of(c.signature));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
    }

    // Signed but not UTF-8: refused after the check, with the decoding error as the cause.
    const std::string latin1 = text + "# caf\xe9\n";
    auto not_utf8 = verify_and_parse(release.public_key(), bytes_of(latin1), bytes_of(sign(release.key, bytes_of(latin1))));
    ASSERT_FALSE(not_utf8);
    ASSERT_EQ(not_utf8.error().chain().size(), 2u);
    EXPECT_EQ(not_utf8.error().chain()[0], "manifest is not UTF-8");
    // In the added line the byte e9 follows the five characters "# caf", and offsets count from 0.
    // It opens a three-byte sequence that the line feed breaks off.
    EXPECT_EQ(not_utf8.error().chain()[1], "invalid UTF-8 sequence at byte " + std::to_string(text.size() + 5));
    // The same bytes unsigned fail on the signature, naming no decoding.
    auto unsigned_one = verify_and_parse(release.public_key(), bytes_of(latin1), bytes_of(sig));
    ASSERT_FALSE(unsigned_one);
    EXPECT_TRUE(unsigned_one.error().message().starts_with("the release manifest's signature")) << unsigned_one.error().message();

    // A signature over carriage returns is over those bytes; the text reads the same.
    std::string crlf;
    for (const char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    auto with_cr = verify_and_parse(release.public_key(), bytes_of(crlf), bytes_of(sign(release.key, bytes_of(crlf))));
    ASSERT_TRUE(with_cr) << with_cr.error().message();
    EXPECT_EQ(*with_cr, release.manifest);
    // The old signature was made over bare line feeds, so it must fail here even though both texts
    // parse to the same manifest.
    EXPECT_FALSE(verify_and_parse(release.public_key(), bytes_of(crlf), bytes_of(sig)));
}

TEST(ReleaseManifest, ParseHashTakesExactlySixtyFourDigitsOfEitherCase) {
    // 4 + 56 + 4 digits. Byte 1 comes from "ff" and byte 31 from the closing "cD", so one byte may
    // mix both cases.
    auto mixed = parse_hash("00ff" + std::string(56, 'A') + "aBcD", 7);
    ASSERT_TRUE(mixed);
    EXPECT_EQ((*mixed)[1], 0xff);
    EXPECT_EQ((*mixed)[31], 0xcd);
    // One digit short, one too many, a letter outside hex at the right length, and nothing at all
    // share one message. The 7 is only the line number to report.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'), std::string()}) {
        auto got = parse_hash(bad, 7);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "manifest line 7: expected 64 hex digits");
    }
}

}  // namespace
}  // namespace velkaron_update::manifest
