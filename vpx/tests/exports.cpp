// The built library shows the eight functions and nothing else.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

// The library is built beside the test program.
const std::string library_path =
    (std::filesystem::read_symlink("/proc/self/exe").parent_path() / VELKARON_VPX_LIBRARY).string();

// Both tests use this set: one looks each name up, the other demands equality, so a new export has
// to be added here too.
const std::set<std::string> interface_names = {
    "cv_version", "cv_enc_new",    "cv_enc_encode",  "cv_enc_free",
    "cv_dec_new", "cv_dec_decode", "cv_dec_picture", "cv_dec_free",
};

TEST(VpxExports, DlopenFindsTheEightNames) {
    // RTLD_NOW resolves the library's function references at load, so an unresolved one fails here
    // rather than at a first call.
    void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const auto& name : interface_names)
        EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
    using Version = int (*)();
    EXPECT_EQ(reinterpret_cast<Version>(dlsym(library, "cv_version"))(), 1);
    dlclose(library);
}

TEST(VpxExports, NoOtherDefinedSymbol) {
    // The dynamic table also lists imports; --defined-only drops them, leaving what the library
    // itself provides.
    const std::string command = "nm -D --defined-only '" + library_path + "'";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) listing.append(buffer, n);
    std::set<std::string> functions;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, kind, name;
        if (!(fields >> address >> kind >> name)) continue;
        EXPECT_TRUE(interface_names.contains(name)) << line;
        // T marks a global function in the text section. An interface name of another kind passes
        // the check above but stays out of this set, so the comparison below fails.
        if (kind == "T") functions.insert(name);
    }
    EXPECT_EQ(functions, interface_names) << listing;
}

}  // namespace
