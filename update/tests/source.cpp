// Release sources: how a source text is read, plain http refused for every
// other host before any connection, files read within their budget from a
// folder and from the test's own HTTP server, and HTTPS that checks the
// server's certificate.

#include "update/source.hpp"

#include <gtest/gtest.h>

#include "update/build_info.hpp"
#include "update/tests/http_server.hpp"
#include "update/tests/scratch.hpp"
#include "update/tests/tls_hook.hpp"

namespace velkaron_update::source {
namespace {

using testing::HttpServer;
using testing::Reply;
using testing::ScopedEnv;
using testing::ScratchDir;

// The full wording, shared by the tests that expect a refusal. They compare it exactly, so a
// change to the message has to be made here as well.
const std::string plain_refusal = "refusing plain http:// for a remote release source; use https://";

// HOME is set to a known value while the test runs, because "~/releases" is expanded from it and
// must come out as "/home/someone/releases".
TEST(ReleaseSource, ParseReadsAddressesAndFolders) {
    ScopedEnv env{{"HOME", "/home/someone"}};
    const std::pair<const char*, Source> cases[] = {
        {"  https://example.org/rel///  ", {Url{"https://example.org/rel"}}},
        {"https://example.org", {Url{"https://example.org"}}},
        {"file:///srv/rel/", {Dir{"/srv/rel/"}}},
        {"file://rel", {Dir{"rel"}}},
        {"http://localhost/", {Url{"http://localhost"}}},
        {"http://localhost:8080/r/", {Url{"http://localhost:8080/r"}}},
        {"http://127.0.0.1:1", {Url{"http://127.0.0.1:1"}}},
        {"http://[::1]:99/x", {Url{"http://[::1]:99/x"}}},
        {"http://[::1]?q", {Url{"http://[::1]?q"}}},
        {"~/releases", {Dir{"/home/someone/releases"}}},
        {"/srv/releases/", {Dir{"/srv/releases/"}}},
        {"relative dir", {Dir{"relative dir"}}},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        auto got = Source::parse(text);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, want);
        // This compares two results of display() with each other, so it would pass if both were
        // wrong in the same way. The two literal checks after the loop pin the text itself.
        EXPECT_EQ(got->display(), want.display());
    }
    EXPECT_EQ(Source::parse("https://a.example/")->display(), "https://a.example");
    EXPECT_EQ(Source::parse("/srv/r")->display(), "/srv/r");
}

TEST(ReleaseSource, ParseRefusesPlainHttpElsewhereAndOtherSchemes) {
    for (const char* text : {"http://example.org/", "http://localhost.example.org/", "http://localhostx",
                             "http://127.0.0.1.example/", "http://127.0.0.2/", "http://localhost:/",
                             "http://localhost:80x/", "http://localhost:1@evil.example/",
                             "http://[::1]@evil.example/", "http://[::1].evil.example/", "http://[::1]:1@evil.example/",
                             "http://user@localhost/", "http://", "http://[::2]/"}) {
        SCOPED_TRACE(text);
        auto got = Source::parse(text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), plain_refusal);
    }
    for (const char* text : {"ftp://example.org/r", "HTTPS://example.org", "s3://bucket"}) {
        auto got = Source::parse(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().message(),
                  "unsupported release source \"" + std::string(text) + "\": use https:// or a directory");
    }
    // Without a value HOME is unset, and then "~/r" is an error instead of a folder literally
    // named "~".
    ScopedEnv no_home{{"HOME", std::nullopt}};
    auto home = Source::parse("~/r");
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().message(), "HOME is not set");
}

TEST(ReleaseSource, HostsHiddenBehindALoopbackNameAreNeverAsked) {
    // Each would send the request to the host after "@", which here is the
    // test's own server, so that any request made would show.
    HttpServer server;
    // The path that a read of "manifest" would ask for does exist, so a request that slipped
    // through would succeed and be listed by asked().
    server.put("/manifest", "x");
    const std::string port = std::to_string(server.port());
    for (const std::string& text : {"http://localhost:1@127.0.0.1:" + port, "http://[::1]@127.0.0.1:" + port,
                                    "http://127.0.0.1:" + port + "@127.0.0.1:" + port}) {
        SCOPED_TRACE(text);
        auto got = Source::parse(text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), plain_refusal);
    }
    // The server does answer a source it may be reached by.
    auto direct = Source::parse(server.url());
    ASSERT_TRUE(direct);
    EXPECT_TRUE(direct->read("manifest", 10));
    // Exactly one entry proves two things: the server does record requests, and the three refused
    // texts added none.
    EXPECT_EQ(server.asked(), std::vector<std::string>{"/manifest"});
}

TEST(ReleaseSource, ReadsUpToTheBudgetAndFailsOneBytePast) {
    ScratchDir dir;
    HttpServer server;
    // The budget is 65536 bytes. A file of that size must be read whole and one of 65537 must
    // fail, so a limit that is off by one in either direction breaks one of the two checks.
    const std::string exact(65536, 'm');
    const std::string over(65537, 'm');
    testing::write_file(dir / "exact", exact);
    testing::write_file(dir / "over", over);
    testing::write_file(dir / "empty", "");
    server.put("/r/exact", exact);
    server.put("/r/over", over);
    server.put("/r/empty", "");
    const Source folder{Dir{dir.path()}};
    // Parsing drops the slash after "/r", and reading joins the name with a single slash, which
    // gives "/r/exact" as the server has it.
    const Source web = *Source::parse(server.url("/r/"));

    // The same three names exist in the folder and on the server, so one set of checks holds both
    // kinds of source to the same rule.
    for (const Source& source : {folder, web}) {
        SCOPED_TRACE(source.display());
        auto whole = source.read("exact", 65536);
        ASSERT_TRUE(whole) << whole.error().message();
        EXPECT_EQ(whole->size(), 65536u);
        // A budget of zero is valid. An empty file fits it and gives an empty text, not an error.
        auto none = source.read("empty", 0);
        ASSERT_TRUE(none) << none.error().message();
        EXPECT_TRUE(none->empty());

        auto too_big = source.read("over", 65536);
        ASSERT_FALSE(too_big);
        // The message names the file twice: first by its short name and the source as displayed,
        // then by the full address or path. Only the second part depends on the kind of source.
        const std::string name =
            std::holds_alternative<Url>(source.where) ? server.url("/r/over") : (dir / "over").string();
        EXPECT_EQ(too_big.error().message(), "reading over from " + source.display() + ": " + name +
                                                 " is larger than expected");
        EXPECT_EQ(too_big.error().code(), std::errc::bad_message);
    }
    // Every request named this build.
    for (const auto& head : server.heads()) EXPECT_NE(head.find("User-Agent: velkaron/" + std::string(build_info::version()) + "\r\n"), std::string::npos) << head;
}

TEST(ReleaseSource, FailuresNameTheAddressOrThePath) {
    ScratchDir dir;
    HttpServer server;
    server.put("/gone", Reply{404, "no", ""});
    server.put("/error", Reply{500, "no", ""});
    // The target is served by this same loopback server, whose address would be accepted as a
    // source. The request therefore fails because of the redirect and not because the page is
    // missing, and a client that followed it would show in asked().
    server.put("/to-plain", Reply{302, "", "Location: " + server.url("/target") + "\r\n"});
    server.put("/target", "target");
    const Source web = *Source::parse(server.url());

    for (const char* name : {"gone", "error", "to-plain"}) {
        SCOPED_TRACE(name);
        auto got = web.open(name, 100);
        ASSERT_FALSE(got);
        // The outer link names the address and the inner one gives the cause. Only the outer text
        // is compared exactly.
        ASSERT_EQ(got.error().chain().size(), 2u);
        EXPECT_EQ(got.error().chain()[0], "fetching " + server.url("/") + name);
    }
    EXPECT_NE(web.open("gone", 100).error().message().find("404"), std::string::npos);
    // The redirect pointed at plain http: not followed.
    for (const auto& asked : server.asked()) EXPECT_NE(asked, "/target");

    auto missing = Source{Dir{dir.path()}}.open("manifest", 10);
    ASSERT_FALSE(missing);
    // The system's own text for a missing file is built here instead of written out, since its
    // wording differs between C libraries.
    EXPECT_EQ(missing.error().message(), "opening " + (dir / "manifest").string() + ": " +
                                             std::make_error_code(std::errc::no_such_file_or_directory).message());

    // Nothing listens on a port just closed; a short limit ends the wait.
    std::uint16_t closed_port;
    {
        HttpServer gone;
        closed_port = gone.port();
    }
    const Source nobody = *Source::parse("http://127.0.0.1:" + std::to_string(closed_port));
    auto refused = nobody.open("manifest", 10, http::Limits{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)});
    ASSERT_FALSE(refused);
    // Just the address is checked, because the cause beneath it comes from the network layer and
    // can vary.
    EXPECT_EQ(refused.error().chain()[0], "fetching http://127.0.0.1:" + std::to_string(closed_port) + "/manifest");
}

TEST(ReleaseSource, HttpsRefusesAServerWhoseCertificateNoRootVouchesFor) {
    // The hook keeps a pointer to this object, so it is declared before the server. Locals are
    // destroyed in reverse order, and the server must go first.
    testing::SelfSignedTls tls;
    HttpServer server(tls.hook());
    const std::string address = "https://127.0.0.1:" + std::to_string(server.port());
    auto got = Source::parse(address)->read("manifest", 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain()[0], "fetching " + address + "/manifest");
    // One connection shows that the client did reach the server, so the failure comes from the
    // handshake and not from a wrong address. It also shows that a refused certificate is not
    // tried again.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(tls.completed(), 0) << "the client ended the handshake";
    EXPECT_TRUE(server.asked().empty());
}

TEST(ReleaseSource, NamesUnderInvalidAreNeverLookedUp) {
    // The top-level name "invalid" is reserved and resolves nowhere, so the result does not depend
    // on the network the test runs in.
    auto got = Source::parse("https://releases.velkaron.invalid/latest/download")->read("manifest", 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "fetching https://releases.velkaron.invalid/latest/download/manifest: Could not resolve host: "
              "releases.velkaron.invalid");
}

}  // namespace
}  // namespace velkaron_update::source
