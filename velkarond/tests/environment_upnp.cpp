// The UPnP client: addresses, the description, the SOAP bytes and the
// mapping rules against a router of the test's own on loopback.

#include <gtest/gtest.h>

#include "velkarond/environment/upnp.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/tests/environment_fake_router.hpp"

namespace {

using namespace velkarond::upnp;
using velkarond::parse_socket_addr;

// Checks the UPnP client at two levels. The text tests hand literals to the parsers and request
// builders and compare results exactly, with no socket involved. The fixture tests run the
// client's coroutines to completion against a fake router, whose handler picks its answer by what
// the request contains. A test sets the refusals or the external address first, then maps, then
// reads the router's log to see what was sent.
asio::ip::address ip(const char* t) { return asio::ip::make_address(t); }

TEST(EnvironmentUpnpText, SplitUrl) {
    struct Case {
        const char* text;
        std::optional<std::string> at;
        std::string path;
    };
    // A case without an address must be refused, and its path is then not looked at. The accepted
    // rows show the defaults: port 80 for a bare IPv4 host and "/" for a missing path. An IPv6
    // host without a port is refused, as are names, an upper-case scheme, and spaces or control
    // bytes in the path.
    const std::vector<Case> cases = {
        {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1:5000", "/rootDesc.xml"},
        {"http://192.168.1.1/x", "192.168.1.1:80", "/x"},
        {"http://192.168.1.1", "192.168.1.1:80", "/"},
        {"http://[fe80::1]:80/d", "[fe80::1]:80", "/d"},
        {"http://router.lan:80/d", std::nullopt, ""},
        {"http://router/d", std::nullopt, ""},
        {"HTTP://192.168.1.1/d", std::nullopt, ""},
        {"https://192.168.1.1/d", std::nullopt, ""},
        {"http://192.168.1.1/a b", std::nullopt, ""},
        {"http://192.168.1.1/a\x7f", std::nullopt, ""},
        {"http://[fe80::1]/d", std::nullopt, ""},
        {"http:/", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto got = split_url(c.text);
        ASSERT_EQ(got.has_value(), c.at.has_value()) << c.text;
        // Past the assertion both sides agree, so an empty result here means an expected refusal
        // with nothing to dereference.
        if (!got) continue;
        EXPECT_EQ(got->first, *parse_socket_addr(*c.at)) << c.text;
        EXPECT_EQ(got->second, c.path) << c.text;
    }
}

// The second argument is the address that answered. The URL must carry that same address as a
// literal, and it must be a local one: the private, link-local and fd00 addresses pass, while
// public and loopback ones fail even when both sides match.
TEST(EnvironmentUpnpText, TrustedLocations) {
    EXPECT_TRUE(trusted_location("http://192.168.1.1:5000/d", ip("192.168.1.1")));
    EXPECT_TRUE(trusted_location("http://10.0.0.1/d", ip("10.0.0.1")));
    EXPECT_TRUE(trusted_location("http://169.254.0.1/d", ip("169.254.0.1")));
    EXPECT_TRUE(trusted_location("http://[fd00::1]:1/d", ip("fd00::1")));
    EXPECT_FALSE(trusted_location("http://93.184.216.1/d", ip("93.184.216.1")));   // public
    EXPECT_FALSE(trusted_location("http://192.168.1.2/d", ip("192.168.1.1")));   // another device
    EXPECT_FALSE(trusted_location("http://router.lan/d", ip("192.168.1.1")));    // a name
    EXPECT_FALSE(trusted_location("http://127.0.0.1/d", ip("127.0.0.1")));
    EXPECT_TRUE(takes("http://192.168.1.1/d", ip("192.168.1.1"), ip("192.168.1.1")));
    // With a third address given, a router that would pass by itself is turned down for not being
    // that one; the next line drops the restriction and the same router is taken.
    EXPECT_FALSE(takes("http://192.168.1.3/d", ip("192.168.1.3"), ip("192.168.1.1")));
    EXPECT_TRUE(takes("http://192.168.1.3/d", ip("192.168.1.3"), std::nullopt));
}

TEST(EnvironmentUpnpText, LocationAndTag) {
    // The header name matches in another case and with spaces around it, and the value comes back
    // trimmed.
    EXPECT_EQ(location("HTTP/1.1 200 OK\r\nCACHE-CONTROL: x\r\n Location :  http://192.168.1.1/d  \r\n\r\n"),
              "http://192.168.1.1/d");
    // Lines ending in a bare \n are read too, and the first of two locations wins.
    EXPECT_EQ(location("HTTP/1.1 200 OK\nLOCATION:http://a\nlocation: http://b\n"), "http://a");
    EXPECT_EQ(location("HTTP/1.1 200 OK\r\nLOCATIONS: x\r\n"), std::nullopt);
    EXPECT_EQ(tag("<a> x </a><a>y</a>", "a"), "x");
    // Tags are matched literally: an attribute, another case, a missing end, or an end standing
    // before the start gives no value.
    EXPECT_EQ(tag("<a attr=1>x</a>", "a"), std::nullopt);
    EXPECT_EQ(tag("<A>x</A>", "a"), std::nullopt);
    EXPECT_EQ(tag("<a>x", "a"), std::nullopt);
    EXPECT_EQ(tag("</a><a>", "a"), std::nullopt);
}

std::string service(const std::string& type, const std::string& control) {
    return "<service><serviceType>" + type + "</serviceType><controlURL>" + control + "</controlURL></service>";
}

TEST(EnvironmentUpnpText, GatewayIn) {
    const std::string at = "http://192.168.1.1:5000/rootDesc.xml";
    const std::string v1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const std::string v2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
    const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    const auto both = gateway_in(service(v1, "/one") + service(v2, "/two"), at);
    ASSERT_TRUE(both);
    // The service of version 2 is chosen although version 1 is listed before it.
    EXPECT_EQ(*both, (Gateway{*parse_socket_addr("192.168.1.1:5000"), "/two", v2}));
    const auto slashless = gateway_in(service(ppp, "ctl/x"), at);
    ASSERT_TRUE(slashless);
    // A control path without a leading slash gets one, since it goes into the request line as it
    // stands.
    EXPECT_EQ(slashless->path, "/ctl/x");
    const auto other_port = gateway_in(service(v1, "http://192.168.1.1:6000/c"), at);
    ASSERT_TRUE(other_port);
    // An absolute control URL may move to another port of the same host; the next check shows that
    // another host is refused.
    EXPECT_EQ(other_port->control, *parse_socket_addr("192.168.1.1:6000"));
    EXPECT_FALSE(gateway_in(service(v1, "http://192.168.1.9:6000/c"), at));
    EXPECT_FALSE(gateway_in(service("urn:other", "/c"), at));
    EXPECT_FALSE(gateway_in("<service><serviceType>" + v1 + "</serviceType></service>", at));
    EXPECT_FALSE(gateway_in(service(v1, "/a b"), at));
    // A base of the same router with another port is followed; another
    // router's is not.
    const auto based = gateway_in("<URLBase>http://192.168.1.1:7000</URLBase>" + service(v1, "/c"), at);
    ASSERT_TRUE(based);
    EXPECT_EQ(based->control, *parse_socket_addr("192.168.1.1:7000"));
    const auto foreign = gateway_in("<URLBase>http://192.168.1.2:7000</URLBase>" + service(v1, "/c"), at);
    ASSERT_TRUE(foreign);
    // A foreign base does not fail the whole description: it is ignored, and the control address
    // falls back to the one the description came from, port 5000.
    EXPECT_EQ(foreign->control, *parse_socket_addr("192.168.1.1:5000"));
    // An unclosed last block runs to the end of the text.
    EXPECT_TRUE(gateway_in("<service><serviceType>" + v1 + "</serviceType><controlURL>/c</controlURL>", at));
}

TEST(EnvironmentUpnpText, SoapBytesAndAnswers) {
    const Gateway g{*parse_socket_addr("192.168.1.1:5000"), "/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1"};
    const std::string body =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:DeletePortMapping "
        "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
        "<NewExternalPort>7171</NewExternalPort></u:DeletePortMapping></s:Body></s:Envelope>";
    // Compared byte for byte, so the order of headers and arguments counts. An argument with an
    // empty value is still written as an empty element, and the length is that of the body alone.
    EXPECT_EQ(soap(g, "DeletePortMapping", {{"NewRemoteHost", ""}, {"NewExternalPort", "7171"}}),
              "POST /ctl HTTP/1.1\r\nHost: 192.168.1.1:5000\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
              "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(description_request(*parse_socket_addr("[fe80::1]:80"), "/d"),
              "GET /d HTTP/1.1\r\nHost: [fe80::1]:80\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(search_request(),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");

    // The body starts after the first blank line; a later blank line belongs to the body and must
    // survive. A plus sign before the status is tolerated.
    const auto ok = read_answer("HTTP/1.1 +200 OK\r\nA: b\r\n\r\nbody\r\n\r\nmore");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "body\r\n\r\nmore");
    // An answer that ends after its status still counts, with an empty body.
    EXPECT_EQ(read_answer("HTTP/1.1 500")->body, "");
    EXPECT_EQ(read_answer("HTTP/1.1").error(), "not an HTTP answer");
    EXPECT_EQ(read_answer("HTTP/1.1 70000 x").error(), "not an HTTP answer");
    EXPECT_EQ(read_answer("").error(), "not an HTTP answer");
}

// ---- against the router of the test's own ----

class EnvironmentUpnpRouter : public ::testing::Test {
  protected:
    EnvironmentUpnpRouter() {
        router.on_http([this](const std::string& request) { return answer(request); });
    }

    // Serves the description for a GET and the address in "external" for an address query. What
    // matches no branch, a DeletePortMapping for example, gets an empty 200.
    std::string answer(const std::string& request) {
        if (request.starts_with("GET ")) return http_ok(description_of(router.http_port()));
        if (request.find("#GetExternalIPAddress") != std::string::npos)
            return http_ok("<NewExternalIPAddress>" + external + "</NewExternalIPAddress>");
        if (request.find("#AddPortMapping") != std::string::npos) {
            // Looking at the list and taking its first entry must be one step, so that two
            // requests cannot consume the same refusal.
            std::lock_guard l(m);
            // Each refusal answers one AddPortMapping, front to back; once the list is empty, adds
            // succeed.
            if (!refusals.empty()) {
                auto code = refusals.front();
                refusals.erase(refusals.begin());
                return http_ok(code, 500);
            }
        }
        return http_ok("");
    }

    std::expected<Gateway, std::string> find_it() {
        return runtime.handle().block_on(find(router.description(), std::nullopt));
    }
    // Finds the gateway anew on each call and passes a failure of that on unchanged. The client
    // address, inner port 7171 and lease of 7200 are fixed; tests vary just the suggested and the
    // previous outer port.
    std::expected<velkarond::portmap::Mapping, std::string> map_it(std::uint16_t suggested,
                                                                   std::optional<std::uint16_t> previous = {}) {
        auto g = find_it();
        if (!g) return std::unexpected(g.error());
        return runtime.handle().block_on(map(*g, ip("192.168.1.10"), 7171, suggested, previous, 7200));
    }
    // The log covers the whole test, so after several mappings this returns the adds of all of
    // them, in log order.
    std::vector<std::string> adds() {
        std::vector<std::string> out;
        for (const auto& r : router.http_log())
            if (r.find("#AddPortMapping") != std::string::npos) out.push_back(r);
        return out;
    }

    // Must stay declared before the router, whose initializer takes this runtime's handle.
    velkaron_platform::runtime::Runtime runtime{2, "upnp-test"};
    FakeRouter router{runtime.handle()};
    std::mutex m;
    std::vector<std::string> refusals;
    std::string external = "93.184.216.7";
};

// Builds the body of a refusal; without a description the element is left out altogether, not sent
// empty.
std::string fault(const std::string& code, const std::string& description = "") {
    return "<s:Fault><detail><UPnPError><errorCode>" + code + "</errorCode>" +
           (description.empty() ? "" : "<errorDescription>" + description + "</errorDescription>") +
           "</UPnPError></detail></s:Fault>";
}

TEST_F(EnvironmentUpnpRouter, MapsAndNamesTheAddress) {
    const auto g = find_it();
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->path, "/ctl");
    const auto m = map_it(7171);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, (velkarond::portmap::Mapping{SocketAddr::v4(93, 184, 216, 7, 7171), 7200, 7171,
                                               velkarond::portmap::Protocol::Upnp}));
    const auto sent = adds();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("<NewInternalClient>192.168.1.10</NewInternalClient>"), std::string::npos);
    EXPECT_NE(sent[0].find("<NewPortMappingDescription>Velkaron</NewPortMappingDescription>"), std::string::npos);
}

TEST_F(EnvironmentUpnpRouter, LeaseRefusedThenConflicts) {
    // Traced: 65535 is refused with 725 and asked again with lease 0; 718 then moves to the next
    // port, which past 65535 wraps to 1024; a second 718 leads to 1025, which is granted. That
    // makes four adds.
    refusals = {fault("725"), fault("718"), fault("718")};
    const auto m = map_it(65535);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->external.port, 1025);
    // The caller is still told 7200, although the lease asked of the router was 0.
    EXPECT_EQ(m->lifetime, 7200u);
    const auto sent = adds();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_NE(sent[1].find("<NewLeaseDuration>0</NewLeaseDuration>"), std::string::npos);
    EXPECT_NE(sent[1].find("<NewExternalPort>65535</NewExternalPort>"), std::string::npos);
    EXPECT_NE(sent[2].find("<NewExternalPort>1024</NewExternalPort>"), std::string::npos);
    EXPECT_NE(sent[3].find("<NewExternalPort>1025</NewExternalPort>"), std::string::npos);
}

// At most 10 conflicts in one mapping, however many the router reports.
TEST_F(EnvironmentUpnpRouter, ConflictsAreBounded) {
    // Twenty refusals are more than the client may use up, so the client's own limit ends the loop
    // and not an empty list.
    refusals.assign(20, fault("718", "ConflictInMappingEntry"));
    const auto m = map_it(7000);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "the router said no (UPnP 718 ConflictInMappingEntry)");
    // The first try plus one for each of the 10 conflicts allowed.
    EXPECT_EQ(adds().size(), 11u);
}

TEST_F(EnvironmentUpnpRouter, RefusalsAndOtherAddresses) {
    // Used up by the first mapping, so the two below get their port and fail later, on the
    // router's address. A refusal without an error code leaves the gap seen in the message.
    refusals = {"<nothing/>"};
    EXPECT_EQ(map_it(7000).error(), "the router said no (UPnP )");
    external = "100.64.0.9";
    EXPECT_EQ(map_it(7000).error(), "the router is behind another one (its address is 100.64.0.9)");
    external = "not an address";
    EXPECT_EQ(map_it(7000).error(), "the router mapped the port but did not say its own address");
}

TEST_F(EnvironmentUpnpRouter, MovedPortGivesThePreviousBack) {
    refusals = {fault("718")};
    const auto m = map_it(7000, 7100);
    ASSERT_TRUE(m) << m.error();
    // The previous port goes before the suggested one: 7100 is tried and refused, then 7101 is
    // granted. From 7000 the result would have been 7001.
    EXPECT_EQ(m->external.port, 7101);
    bool deleted = false;
    for (const auto& r : router.http_log())
        deleted |= r.find("#DeletePortMapping") != std::string::npos &&
                   r.find("<NewExternalPort>7100</NewExternalPort>") != std::string::npos;
    EXPECT_TRUE(deleted);
}

// HTTP answers stay bounded: more than 262,144 bytes are cut to them.
TEST_F(EnvironmentUpnpRouter, LongAnswersAreCut) {
    // Replaces the fixture's handler, so the usual answers no longer apply in this test.
    router.on_http([](const std::string&) { return http_ok(std::string(400'000, 'x')); });
    const SocketAddr at = SocketAddr::v4(127, 0, 0, 1, router.http_port());
    const auto got = runtime.handle().block_on(exchange(at, "GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
    // The limit counts the head too: http_ok("") is the head alone, and head plus kept body must
    // come to exactly the limit. This relies on the head being equally long for either body.
    EXPECT_EQ(got->body.size() + http_ok("").size(), http_limit);
}

TEST_F(EnvironmentUpnpRouter, DescriptionFailures) {
    router.on_http([](const std::string&) { return http_ok("", 404); });
    EXPECT_EQ(find_it().error(), "the router's description: HTTP 404");
    router.on_http([](const std::string&) { return http_ok("<root/>"); });
    EXPECT_EQ(find_it().error(), "the UPnP router maps no ports");
    // The handler still answers 200 here, so this error comes from the host being a name and not
    // from an answer.
    EXPECT_EQ(runtime.handle().block_on(find(std::string("http://router.lan/d"), std::nullopt)).error(),
              "the router's description has an address this cannot use");
}

}  // namespace
