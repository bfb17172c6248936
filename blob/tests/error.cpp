/*
 * Pins how blob errors read and how they turn into I/O errors. One table takes an error of each
 * listed kind through its message, its debug text and its conversion by to_io; the other takes
 * system error codes through from_os. Callers that see only an IoError still depend on the kind
 * chosen here.
 */
#include "blob/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace velkaron_blob::testing {
namespace {

using error::BlobError;
using error::IoError;
using error::IoKind;

TEST(BlobErrorTexts, KindsTextsDebugAndIoForms) {
    ObjectId id{};
    id[0] = 0xab;
    // One byte gives two hex digits, so 0xab and 31 zero bytes make 64 digits.
    const std::string hex = "ab" + std::string(62, '0');
    const auto schema = velkaron_encoding::error::SchemaError::missing(2);
    // The io field is the kind expected after to_io: only a missing object becomes NotFound, while
    // decrypt, encoding and corrupt errors share InvalidData.
    struct Case {
        BlobError error;
        BlobError::Kind kind;
        std::string text;
        std::string debug;
        IoKind io;
    };
    const Case cases[] = {
        {BlobError(IoError(IoKind::WriteZero, "failed to write whole buffer")), BlobError::Kind::Io,
         "object store: failed to write whole buffer",
         "Io(IoError { kind: \"write zero\", message: \"failed to write whole buffer\" })",
         IoKind::WriteZero},
        {BlobError::missing(id), BlobError::Kind::Missing, "object " + hex + " not available",
         "Missing(" + hex + ")", IoKind::NotFound},
        {BlobError::decrypt(), BlobError::Kind::Decrypt, "chunk did not decrypt", "Decrypt",
         IoKind::InvalidData},
        {BlobError(velkaron_encoding::error::Error(schema)), BlobError::Kind::Encoding,
         "invalid blob record: missing field 2", "Encoding(Schema(Missing { key: 2 }))",
         IoKind::InvalidData},
        {BlobError::corrupt("index lengths overflow"), BlobError::Kind::Corrupt,
         "corrupt blob: index lengths overflow", "Corrupt(\"index lengths overflow\")",
         IoKind::InvalidData},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
        const IoError io = c.error.to_io();
        EXPECT_EQ(io.kind(), c.io);
        // Errors of the other kinds must stay reachable as the inner error and keep their full
        // text, since InvalidData alone cannot tell them apart. The null check is an ASSERT, so a
        // lost inner error ends the test here.
        if (c.kind != BlobError::Kind::Io) {
            ASSERT_NE(io.inner(), nullptr);
            EXPECT_EQ(io.message(), c.text);
        }
    }
}

TEST(BlobErrorTexts, OperatingSystemCodesMapToKinds) {
    // Several codes share a kind, and EIO stands for those without one of their own. The store
    // tests expect a link refused with EACCES, EPERM, EOPNOTSUPP or ENOSYS to fall back to a
    // rename.
    const std::pair<int, IoKind> table[] = {
        {ENOENT, IoKind::NotFound},         {EEXIST, IoKind::AlreadyExists},
        {EACCES, IoKind::PermissionDenied}, {EPERM, IoKind::PermissionDenied},
        {EOPNOTSUPP, IoKind::Unsupported},  {ENOSYS, IoKind::Unsupported},
        {EINTR, IoKind::Interrupted},       {EIO, IoKind::Other},
    };
    for (const auto& [code, kind] : table) {
        const IoError e = IoError::from_os(std::error_code(code, std::system_category()), "cannot link x");
        EXPECT_EQ(e.kind(), kind) << code;
        // The raw code must survive the mapping, as the kind no longer separates EACCES from
        // EPERM.
        EXPECT_EQ(e.raw_os_error(), code);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The system's own wording after the colon varies by platform and is left
        // unchecked.
        EXPECT_EQ(e.message().rfind("cannot link x: ", 0), 0u);
    }
}

}  // namespace
}  // namespace velkaron_blob::testing
