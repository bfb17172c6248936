// Downloading an artifact: the size and both hashes checked in one pass,
// from the test's own server and from a folder, with nothing left behind on
// a refusal; and fetching the signed manifest.

#include <gtest/gtest.h>

#include "update/ops.hpp"
#include "update/tests/release.hpp"

namespace velkaron_update::ops {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::Release;
using testing::ScratchDir;

// Runs download and fetch_manifest against the test's own HTTP server and against a folder holding
// the same files, so both kinds of source must pass the same checks. The first test walks a table
// that pairs served bytes with a manifest entry and, after each refusal, lists the output folder
// to see that it is empty. The second signs a release and fetches its manifest with the signer's
// key, with another key and with none, then tries sizes just over and exactly at the limits. The
// context built for each fetch decides which key the signature is judged by.
std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
}

// Without a key, release_key keeps the value a new context starts with; the keyless case below
// needs that to be no key at all.
system::Ctx ctx_with(const std::optional<velkaron_crypto::sign::PublicKey>& key, const fs::path& home) {
    system::Ctx ctx;
    ctx.paths = {home / "bin", home / "data", home / "config", home / "units", home / "dev"};
    ctx.target = "x86_64-unknown-linux-gnu";
    if (key) ctx.release_key = *key;
    ctx.http = http::Limits{std::chrono::milliseconds(5000), std::chrono::milliseconds(20000)};
    return ctx;
}

TEST(ReleaseDownload, ChecksSizeAndHashesAndLeavesNothingOnARefusal) {
    ScratchDir dir;
    const fs::path out_dir = dir / "out";
    const fs::path folder = dir / "folder";
    fs::create_directories(out_dir);
    fs::create_directories(folder);
    HttpServer server;

    std::string content(200'000, '\0');
    // i * 7 alone would repeat every 256 bytes; adding i / 251 breaks the pattern. Byte 0 is 0,
    // while byte 256 is 1792 + 1 = 1793, kept as 1 in its low eight bits.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    const manifest::Artifact good = testing::artifact_of("t", "good", content);
    std::string changed = content;
    // One flipped bit leaves the length at 200,000, so the size check passes and only a hash can
    // tell.
    changed[123'456] ^= 0x20;

    struct Case {
        const char* name;
        std::string served;
        manifest::Artifact artifact;
        std::string message;  // empty: accepted
    };
    // Only the file name differs from the good entry; size and hashes stay those of the full
    // content, so each case fails through what is served or through the one field changed below.
    auto named = [&](const char* file) {
        auto a = good;
        a.file = file;
        return a;
    };
    auto wrong_sha = named("wrong-sha");
    // The BLAKE3 hash still fits the content, so a refusal here can only come from the SHA-256.
    wrong_sha.sha256->at(0) ^= 1;
    auto no_sha = named("no-sha");
    // The SHA-256 is optional in an entry: with none, the size and the BLAKE3 hash are enough to
    // accept the file.
    no_sha.sha256.reset();
    // The bytes of "changed" match neither hash, and the expected message names BLAKE3, which
    // fixes the hash reported when both are wrong.
    const Case cases[] = {
        {"good", content, named("good"), ""},
        {"no-sha", content, no_sha, ""},
        {"short", content.substr(1), named("short"), "short is 199999 bytes, but the manifest says 200000; refusing it"},
        {"long", content + "x", named("long"), "downloading long: "},
        {"changed", changed, named("changed"), "changed does not match its BLAKE3 hash in the signed manifest; refusing it"},
        {"wrong-sha", content, wrong_sha, "wrong-sha does not match its SHA-256 in the signed manifest; refusing it"},
    };
    for (const auto& c : cases) {
        server.put(std::string("/") + c.name, c.served);
        testing::write_file(folder / c.name, c.served);
    }
    const source::Source sources[] = {*source::Source::parse(server.url()), source::Source{source::Dir{folder}}};
    for (const auto& source : sources) {
        for (const auto& c : cases) {
            SCOPED_TRACE(source.display() + " " + c.name);
            // The destination has the same name in every case, whatever the artifact is called,
            // and its folder is where a temporary file would show up.
            const fs::path destination = out_dir / "velkaron";
            auto got = download(source, c.artifact, destination, http::Limits{std::chrono::seconds(5), std::chrono::seconds(20)});
            if (c.message.empty()) {
                ASSERT_TRUE(got) << got.error().message();
                // Being in the destination's own folder lets the caller move the file into place
                // with a rename inside one directory.
                EXPECT_EQ(got->path().parent_path(), out_dir);
                EXPECT_EQ(testing::read_file(got->path()), content);
                EXPECT_FALSE(fs::exists(destination)) << "the caller puts it in place";
                // The result goes out of scope here and has to take its file with it: nothing else
                // in the test deletes it, and the refusals later in the table expect an empty
                // folder.
                continue;
            }
            ASSERT_FALSE(got);
            // The middle of this message is not compared, so it may differ between the server and
            // the folder.
            if (std::string_view(c.name) == "long") {
                EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
                EXPECT_TRUE(got.error().message().ends_with(" is larger than expected")) << got.error().message();
            } else {
                EXPECT_EQ(got.error().message(), c.message);
            }
            EXPECT_TRUE(entries(out_dir).empty()) << "no temporary file left";
        }
        EXPECT_TRUE(entries(out_dir).empty());
    }
}

TEST(ReleaseDownload, FetchManifestVerifiesWithTheContextsKey) {
    ScratchDir dir;
    HttpServer server;
    Release release("0.9.0");
    release.with("x86_64-unknown-linux-gnu", "program");
    release.serve(server, "/rel");
    release.write(dir / "rel");
    const source::Source web = *source::Source::parse(server.url("/rel"));
    const source::Source folder{source::Dir{dir / "rel"}};

    for (const auto& source : {web, folder}) {
        auto got = fetch_manifest(ctx_with(release.public_key(), dir.path()), source);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, release.manifest);

        // Same version but another key, so the refusal comes from the signature. The message must
        // show the fingerprint of the key the context holds, not of the one that signed.
        const Release stranger("0.9.0");
        auto wrong = fetch_manifest(ctx_with(stranger.public_key(), dir.path()), source);
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().chain()[0], "release manifest from " + source.display());
        EXPECT_NE(wrong.error().message().find(build_info::key_fingerprint(stranger.public_key())), std::string::npos);
    }

    // Without a key nothing is asked for.
    const auto asked = server.asked().size();
    auto keyless = fetch_manifest(ctx_with(std::nullopt, dir.path()), web);
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error().message(), "this build has no release key compiled in, so it cannot verify updates");
    EXPECT_EQ(server.asked().size(), asked);

    // A manifest over 65,536 bytes, and a signature file over 1,024.
    server.put("/big/manifest", std::string(65'537, '#'));
    // This signature belongs to the release's real text and could not match the oversized
    // manifest, yet the error expected is about size: the limit applies before the signature is
    // judged.
    server.put("/big/manifest.sig", release.signature());
    auto big = fetch_manifest(ctx_with(release.public_key(), dir.path()), *source::Source::parse(server.url("/big")));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "reading manifest from " + server.url("/big") + ": " + server.url("/big/manifest") +
                                         " is larger than expected");
    server.put("/big/manifest", release.text());
    // The manifest is valid again, so the signature file, one byte over its limit, is the only
    // thing left to refuse.
    server.put("/big/manifest.sig", std::string(1'025, ' '));
    big = fetch_manifest(ctx_with(release.public_key(), dir.path()), *source::Source::parse(server.url("/big")));
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().message().starts_with("reading manifest.sig from ")) << big.error().message();

    // Exactly 65,536 bytes is read whole (and then judged by its signature).
    std::string padded = release.text();
    // One byte is kept back for the newline: a text of 1,000 bytes gets 64,535 '#' and the
    // newline, 65,536 in all. The text must be shorter than the limit, or the unsigned subtraction
    // wraps.
    padded += std::string(65'536 - padded.size() - 1, '#') + "\n";
    ASSERT_EQ(padded.size(), 65'536u);
    server.put("/big/manifest", padded);
    // The signature covers the bytes as served, padding included, so the release's earlier
    // signature would not do. The padding must not change the parsed manifest, which is compared
    // below.
    server.put("/big/manifest.sig", manifest::sign(release.key, testing::bytes_of(padded)));
    auto exact = fetch_manifest(ctx_with(release.public_key(), dir.path()), *source::Source::parse(server.url("/big")));
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(*exact, release.manifest);
}

}  // namespace
}  // namespace velkaron_update::ops
