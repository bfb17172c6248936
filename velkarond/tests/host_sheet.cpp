// The recovery sheet's host key in text form and its reader, and the
// warnings of `host` as a function of the endpoints alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "space/grant.hpp"
#include "velkarond/host/sheet_key.hpp"
#include "velkarond/host/warnings.hpp"

namespace {

using velkarond::host::read_sheet_key;
using velkarond::host::sheet_key;
using Key = std::array<std::uint8_t, 32>;

// A fixed key whose 32 bytes all differ, because 37 is odd and the values wrap modulo 256: byte 0
// is 11 and byte 7 is 7 * 37 + 11 = 270, stored as 14. A byte lost or moved in the text would
// therefore show.
Key counting() {
    Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return k;
}

// The key's 256 bits at 5 to a character fill 51 characters and one bit of the next, so only those
// first 51 are sure to be '0' for a zero key. The 56 characters hold 280 bits, leaving 24 for the
// check.
TEST(HostSheetKey, ZeroKeyShape) {
    const std::string text = sheet_key(Key{});
    ASSERT_EQ(text.size(), 69u);
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every fifth place, from index 4 to index 64, is a dash: 13 in all. The last group ends
        // the text without one, and 56 + 13 gives the 69 above.
        if ((i + 1) % 5 == 0) {
            EXPECT_EQ(text[i], '-') << i;
        } else {
            digits += text[i];
        }
    }
    EXPECT_EQ(digits.size(), 56u);
    EXPECT_EQ(digits.substr(0, 51), std::string(51, '0'));
    EXPECT_EQ(std::count(text.begin(), text.end(), '-'), 13);
    EXPECT_EQ(read_sheet_key(text), Key{});
}

// How a key's text may be typed back, and what does not read.
TEST(HostSheetKey, Readings) {
    const Key key = counting();
    const std::string text = sheet_key(key);
    std::string upper = text;
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    std::string spaced = text;
    std::ranges::replace(spaced, '-', ' ');
    std::string bare;
    std::ranges::copy_if(text, std::back_inserter(bare), [](char c) { return c != '-'; });
    // Changes the first `from` in the bare text and leaves the text as it was if there is none.
    // The case below passes a character taken from `bare` itself, so something is always replaced.
    const auto swap_first = [&](char from, char to) {
        std::string out = bare;
        auto at = out.find(from);
        if (at != std::string::npos) out[at] = to;
        return out;
    };
    // A key whose text holds 0 and 1 shows O, I and L reading as them.
    Key zeros{};
    // The bits begin 00000000 01000000; in groups of five that is 00000 and then 00001, hence '0'
    // and '1'.
    zeros[1] = 0x40;  // "01..." in base32
    std::string zero_text;
    std::ranges::copy_if(sheet_key(zeros), std::back_inserter(zero_text), [](char c) { return c != '-'; });
    ASSERT_EQ(zero_text.substr(0, 2), "01");
    std::string with_letters = zero_text;
    with_letters[0] = 'O';
    with_letters[1] = 'I';
    std::string with_l = zero_text;
    with_l[1] = 'l';
    // 57 characters: the last adds 5 bits that never make a byte.
    const std::string longer = bare + "0";
    // 58 characters make 290 bits, enough for a 36th byte, where 57 make 285 and still only 35
    // bytes. That is the line between the longer text that reads and this one that does not.
    const std::string too_long = bare + "00";
    // The last character holds bits of the check alone.
    std::string wrong_check = bare;
    // Picks 'z' unless the text already ends in it, so the character differs for any key. The
    // key's own bits are untouched, and only the check can turn the text away.
    wrong_check.back() = wrong_check.back() == 'z' ? 'y' : 'z';

    struct Case {
        const char* what;
        std::string text;
        std::optional<Key> read;
    };
    // A case expects either the exact key or nothing, so a wrong key read from a damaged text
    // fails as surely as a refusal of a good one. Spaces may stand for dashes, but a tab may not.
    const std::vector<Case> cases = {
        {"as printed", text, key},
        {"upper case", upper, key},
        {"spaces for dashes", spaced, key},
        {"no separators", bare, key},
        {"O and I", with_letters, zeros},
        {"l", with_l, zeros},
        {"a u", swap_first(bare[3], 'u'), std::nullopt},
        {"57 characters", longer, key},
        {"58 characters", too_long, std::nullopt},
        {"a bad check", wrong_check, std::nullopt},
        {"a tab", text.substr(0, 4) + "\t" + text.substr(4), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_sheet_key(c.text), c.read) << c.what << ": " << c.text;
}

// The warnings of `host`, by the endpoints, which of them are this
// device's, and the listening port 7171.
TEST(HostWarnings, Table) {
    const std::string network_only =
        "every address given is on this network only, so devices elsewhere, yours and your contacts', cannot "
        "reach this one. Give the address the internet sees too, with the port your router forwards here: "
        "`velkaron host --address <this network> --address <public address:port>`.";
    // Builds the whole warning for a host given by names alone. The caller supplies the verb and
    // the arguments to repeat, so two names give one warning with "are", not two warnings.
    const auto one_name = [](const std::string& names, const char* verb, const std::string& given) {
        return names + " " + verb +
               " a name, and your devices and your contacts' look up no names, so they will not find this host "
               "there; it goes on the recovery sheet as it is. Give the address too, with the port 7171: `velkaron "
               "host " +
               given + " --address <address>:7171`.";
    };
    struct Case {
        const char* what;
        std::vector<std::string> given;
        std::vector<bool> mine;
        std::vector<std::string> warnings;
    };
    // One address the internet can reach is enough to silence both the warning about names and the
    // one about this network, as the row with a name and an address shows. An empty list counts as
    // on this network only.
    const std::vector<Case> cases = {
        {"this device's private address", {"192.168.1.20:7171"}, {true}, {network_only}},
        {"another port",
         {"192.168.1.20:7172"},
         {true},
         {"this device listens on port 7171, so 192.168.1.20:7172 will not reach it.", network_only}},
        {"another device's private address",
         {"10.1.2.3:7171"},
         {false},
         {"10.1.2.3:7171 is not an address of this device, so a restore will not reach it there.", network_only}},
        {"a public address", {"203.0.113.5:7171"}, {false}, {}},
        {"one name", {"home.example:7171"}, {false}, {one_name("home.example:7171", "is", "--address home.example:7171")}},
        {"two names",
         {"a.example:7171", "b.example:7171"},
         {false, false},
         {one_name("a.example:7171, b.example:7171", "are", "--address a.example:7171 --address b.example:7171")}},
        {"a name and an address", {"home.example:7171", "203.0.113.5:7171"}, {false, false}, {}},
        {"loopback and IPv6 local", {"127.0.0.1:7171", "[fd00::1]:7171"}, {true, false}, {network_only}},
        {"nothing given", {}, {}, {network_only}},
    };
    for (const auto& c : cases) {
        std::vector<velkaron_space::grant::Endpoint> endpoints;
        // The parse result is used unchecked, so every text in the table must be a well-formed
        // endpoint.
        for (const auto& t : c.given) endpoints.push_back(*velkaron_space::grant::Endpoint::parse(t));
        // A span of bool needs real bools side by side, which std::vector<bool> does not store, so
        // they are copied out. The extra element keeps the array from being empty when nothing is
        // given, and the span leaves it out.
        std::unique_ptr<bool[]> mine(new bool[c.mine.size() + 1]);
        for (std::size_t i = 0; i < c.mine.size(); ++i) mine[i] = c.mine[i];
        // The flags match the endpoints by position, so `mine` must be as long as `given` in each
        // row.
        EXPECT_EQ(velkarond::host::warnings(endpoints, std::span<const bool>(mine.get(), c.mine.size()), 7171),
                  c.warnings)
            << c.what;
    }
}

}  // namespace
