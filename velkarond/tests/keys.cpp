/*
 * Checks the file that holds a device's two secret keys: that it is made on first use and read
 * back unchanged later, which texts are accepted or refused with what message, and what happens
 * when the file system fails. The fixture supplies a fixed seed and link secret with their hex,
 * from which the tests build file texts and the keys expected from them. A file that exists is
 * never replaced.
 */
#include "velkarond/hub/keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "velkarond/hub/key_file.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

using velkarond::keys::Keys;

std::string upper(std::string s) {
    // toupper() is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Compares public keys, which differ if the secrets do. The device's own pair is checked against
// the same two keys, so it cannot come from other secrets.
void expect_same_keys(const Keys& a, const Keys& b) {
    EXPECT_EQ(a.signing->public_key(), b.signing->public_key());
    EXPECT_EQ(a.link->public_key(), b.link->public_key());
    EXPECT_EQ(a.device.signing.public_key(), b.signing->public_key());
    EXPECT_EQ(a.device.hybrid.public_key(), b.link->public_key());
}

class DeviceKeyFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The seed runs from 01 to 20 in hex and the link from f0 down to 91. No byte repeats
        // within either, so lost, shifted or swapped bytes would give other keys.
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
        for (std::size_t i = 0; i < link.size(); ++i) link[i] = static_cast<std::uint8_t>(0xf0 - i);
        s = velkaron_encoding::text::hex(seed);
        l = velkaron_encoding::text::hex(link);
    }
    Keys expected() const { return Keys::from_parts(seed, link); }

    TempDir dir;
    // Built from `dir`, which therefore has to be declared before it.
    fs::path path = dir / "data/device.key";
    std::array<std::uint8_t, 32> seed{};
    std::array<std::uint8_t, 96> link{};
    std::string s, l;  // their hex
};

TEST_F(DeviceKeyFile, CreatedOnceThenReadBack) {
    const auto made = Keys::load_or_create(path);
    ASSERT_TRUE(made) << made.error().message();
    const std::string text = read_file(path);
    // The length is 12 for the opening, 64 seed digits, 10 between, 192 link digits and 2 at the
    // end, 280 in all. The link field thus starts at 12 + 64 = 76.
    EXPECT_EQ(text.size(), 280u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(text.starts_with("{\"signing\":\""));
    EXPECT_EQ(text.substr(76, 10), "\",\"link\":\"");
    EXPECT_TRUE(text.ends_with("\"}"));
    // Shows that the digits are lower case and that no blank or line break is written.
    EXPECT_EQ(text.find_first_of("ABCDEF \n"), std::string::npos);
    EXPECT_EQ(text.substr(12, 64), velkaron_encoding::text::hex(made->signing->seed()));

    const auto again = Keys::load_or_create(path);
    ASSERT_TRUE(again) << again.error().message();
    expect_same_keys(*made, *again);
    // The second call only reads; new keys written here would cut the device off from its old
    // ones.
    EXPECT_EQ(read_file(path), text);
}

TEST_F(DeviceKeyFile, TableOfFiles) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> error;  // none: loads as the keys of seed and link
    };
    // Each message starts with the path of the file.
    const std::string p = path.string();
    // Columns count from 1, hex positions from 0: the g in "abcdeg" is at position 5. 62 digits
    // are good hex but 31 bytes, so the key is bad; 63 already fail as hex. For the deep nesting,
    // five characters come before the brackets, so column 134 is the 129th bracket.
    const std::vector<Case> cases = {
        {"as written", "{\"signing\":\"" + s + "\",\"link\":\"" + l + "\"}", std::nullopt},
        {"order swapped", "{\"link\":\"" + l + "\",\"signing\":\"" + s + "\"}", std::nullopt},
        {"an extra field",
         "{\"signing\":\"" + s + "\",\"note\":{\"a\":[1,-2.5e3,true,null,\"x\\\"\"],\"b\":{}},\"link\":\"" + l + "\"}",
         std::nullopt},
        {"a number beyond a double in an extra field",
         "{\"signing\":\"" + s + "\",\"n\":1e999,\"link\":\"" + l + "\"}", std::nullopt},
        {"upper case and blanks around",
         "\n  { \"signing\" : \"" + upper(s) + "\" ,\r\n \"link\":\"" + upper(l) + "\" }  \n", std::nullopt},
        {"an escaped field name", "{\"sign\\u0069ng\":\"" + s + "\",\"link\":\"" + l + "\"}", std::nullopt},
        {"62 digits", "{\"signing\":\"" + s.substr(2) + "\",\"link\":\"" + l + "\"}", p + ": bad signing key"},
        {"63 digits", "{\"signing\":\"" + s.substr(1) + "\",\"link\":\"" + l + "\"}",
         p + ": `signing` is not hex: an odd number of hex digits"},
        {"190 link digits", "{\"signing\":\"" + s + "\",\"link\":\"" + l.substr(2) + "\"}", p + ": bad link key"},
        {"not hex", "{\"signing\":\"" + s + "\",\"link\":\"abcdeg" + l.substr(6) + "\"}",
         p + ": `link` is not hex: a character that is not a hex digit at position 5"},
        {"hex is checked before lengths",
         "{\"signing\":\"" + s.substr(2) + "\",\"link\":\"" + l.substr(1) + "\"}",
         p + ": `link` is not hex: an odd number of hex digits"},
        {"empty", "", p + " is damaged: the text ends before the object at line 1 column 1"},
        {"not an object", " []", p + " is damaged: expected `{` at line 1 column 2"},
        {"a field given twice", "{\"signing\":\"" + s + "\",\n\"signing\":\"" + s + "\",\"link\":\"" + l + "\"}",
         p + " is damaged: the field `signing` is given twice at line 2 column 1"},
        {"a field missing", "{\"signing\":\"" + s + "\"}", p + " is damaged: the field `link` is missing"},
        {"not a string", "{\"signing\":\"" + s + "\",\"link\":7}",
         p + " is damaged: the field `link` must be a string at line 1 column 86"},
        {"something after the object", "{\"signing\":\"" + s + "\",\"link\":\"" + l + "\"} {}",
         p + " is damaged: unexpected characters after the object at line 1 column 282"},
        {"cut short", "{\"signing\":\"" + s, p + " is damaged: the text ends inside a string at line 1 column 77"},
        {"nested too deep", "{\"x\":" + std::string(200, '[') + std::string(200, ']') + ",\"signing\":\"" + s +
                                "\",\"link\":\"" + l + "\"}",
         p + " is damaged: values nest too deep at line 1 column 134"},
        {"a raw line break in a string", "{\"signing\":\"ab\ncd\",\"link\":\"" + l + "\"}",
         p + " is damaged: a control character inside a string at line 1 column 15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.text);
        const auto loaded = Keys::load_or_create(path);
        if (c.error) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().message(), *c.error);
        } else {
            ASSERT_TRUE(loaded) << loaded.error().message();
            expect_same_keys(*loaded, expected());
        }
        // The file is never rewritten once it exists, damaged or not.
        EXPECT_EQ(read_file(path), c.text);
    }
}

TEST_F(DeviceKeyFile, WrittenTextReadsBack) {
    const auto text = velkarond::keys::key_file_text(seed, link);
    // The text holds its data in a type other than char, so it is viewed as char to compare it.
    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    EXPECT_EQ(view, "{\"signing\":\"" + s + "\",\"link\":\"" + l + "\"}");
    const auto parsed = velkarond::keys::parse_key_file(text.bytes());
    ASSERT_TRUE(parsed) << parsed.error();
    // Parsing gives back the hex texts as they stand in the file; decoding them is a later step.
    EXPECT_EQ(parsed->signing.view(), s);
    EXPECT_EQ(parsed->link.view(), l);
}

TEST_F(DeviceKeyFile, FailuresOfTheFileSystem) {
    // A directory stands where the file should be. It must be reported as an error and not taken
    // for a missing file, which would lead to new keys.
    fs::create_directories(path);
    const auto unreadable = Keys::load_or_create(path);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code(), std::error_code(EISDIR, std::system_category()));
    EXPECT_TRUE(fs::is_directory(path));

    // Below a file nothing can be read or made.
    write_file(dir / "file", "x");
    const auto below_file = Keys::load_or_create(dir / "file/device.key");
    ASSERT_FALSE(below_file);
    // ENOTDIR, not ENOENT: this too is told apart from a file that is merely missing.
    EXPECT_EQ(below_file.error().code(), std::error_code(ENOTDIR, std::system_category()));

    // New keys that cannot be written are not handed out.
    const fs::path fresh = dir / "fresh/device.key";
    // A directory with the name of the temporary file makes the write fail, while the key file
    // itself is simply missing. Keys handed out now would be lost at the next start.
    fs::create_directories(dir / "fresh/device.tmp");
    const auto unwritten = Keys::load_or_create(fresh);
    ASSERT_FALSE(unwritten);
    // Only the start is compared, since the rest is the reason for the failure.
    EXPECT_TRUE(unwritten.error().message().starts_with("cannot write " + fresh.string() + ": "));
    EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
