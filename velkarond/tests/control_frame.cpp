// The answering frame's steps on a handler's outcome: which requests show
// an error upper-cased, the statuses of the two errors a client acts on,
// causes joined into one text, and the size check.

#include <gtest/gtest.h>

#include "interface/request.hpp"
#include "interface/table/requests.hpp"
#include "velkarond/control/typed.hpp"

namespace {

namespace table = velkaron_interface::table;
using velkarond::control::Failure;
using velkarond::control::typed::answered;

// A reply reduced to what a client acts on. The defaulted comparison lets a whole reply be checked
// in one EXPECT_EQ, so a wrong status and a wrong text both show up in the same failure.
struct ShownReply {
    std::uint64_t status;
    std::string text;
    bool operator==(const ShownReply&) const = default;
};

// Decodes the encoded reply as a client would. A success collapses to {0, ""} and its record is
// dropped, so this tells failures apart but not successes. std::get throws if the error holds
// another alternative than Failed, which fails the test instead of comparing a made-up status.
ShownReply shown(const std::vector<std::uint8_t>& reply) {
    auto r = velkaron_interface::typed::reply_record(reply);
    if (r) return {0, ""};
    const auto& f = std::get<velkaron_interface::typed::Failed>(r.error());
    return {f.status, f.message};
}

TEST(ControlFrame, ErrorsAreUpperCasedOnlyForTheRequestsThatShowThemAsTheyStand) {
    using K = Failure::Kind;
    // A Failure built without a kind is answered with status 1, NeedsWords with 5 and NeedsFor
    // with 6. Those two keep their text even for a request that upper-cases: RECOVER turns "lost"
    // into "Lost" but leaves "more words" alone. The "émile" and "ßig" rows need whole characters
    // raised, not bytes, and ß grows into two letters.
    const struct {
        const velkaron_interface::typed::Request& entry;
        Failure failure;
        ShownReply reply;
    } cases[] = {
        {table::ACCEPT, Failure("no such invitation"), {1, "No such invitation"}},
        {table::RECOVER, Failure("lost"), {1, "Lost"}},
        {table::GUARDIANS, Failure("émile is away"), {1, "Émile is away"}},
        {table::GUARDING_ACCEPT, Failure("straße"), {1, "Straße"}},
        {table::GUARDING_ACCEPT, Failure("ßig"), {1, "SSig"}},
        {table::RECOVER_START, Failure("bad"), {1, "Bad"}},
        {table::RECOVER_START, Failure("9 left"), {1, "9 left"}},
        {table::RECOVER_START, Failure("\"quoted\""), {1, "\"quoted\""}},
        {table::RECOVER_START, Failure(""), {1, ""}},
        {table::CONTACTS, Failure("no contact"), {1, "no contact"}},
        {table::RECOVERY_CHECK, Failure("no sheet"), {1, "no sheet"}},
        {table::KEEP_WORK, Failure("nothing kept"), {1, "nothing kept"}},
        {table::RECOVER, Failure("more words", K::NeedsWords), {5, "more words"}},
        {table::CONTACTS, Failure("more words", K::NeedsWords), {5, "more words"}},
        {table::ACCEPT, Failure("say for whom", K::NeedsFor), {6, "say for whom"}},
        {table::ME, Failure("say for whom", K::NeedsFor), {6, "say for whom"}},
    };
    for (const auto& k : cases) {
        // All rows share one expectation, so the trace is what tells which request and text
        // failed.
        SCOPED_TRACE(std::string(k.entry.name) + ": " + k.failure.message);
        EXPECT_EQ(k.reply, shown(answered(k.entry, std::unexpected(k.failure))));
    }
}

TEST(ControlFrame, CausesJoinIntoOneTextThatIsUpperCasedWhole) {
    // Only the first letter of the joined text is raised; each cause after a ": " keeps its small
    // letter.
    Failure f("cannot read the sheet");
    f.causes = {"the file is short", "at byte 9"};
    EXPECT_EQ((ShownReply{1, "Cannot read the sheet: the file is short: at byte 9"}),
              shown(answered(table::RECOVER_FINISH, std::unexpected(f))));
    EXPECT_EQ((ShownReply{1, "cannot read the sheet: the file is short: at byte 9"}),
              shown(answered(table::SAY, std::unexpected(f))));
}

TEST(ControlFrame, RepliesOverTheLimitBecomeStatusFourErrorRepliesIncluded) {
    // The text alone is as long as the limit, so the encoding around it takes the reply over.
    const std::string long_text(velkaron_interface::typed::MESSAGE_LIMIT, 'x');
    // The refusal quotes the size of the whole encoded reply, not of its text, so the expected
    // number is measured on the same status 1 reply.
    const auto size = velkaron_interface::error_reply(1, long_text).size();
    EXPECT_EQ((ShownReply{4, "the answer to say would be " + std::to_string(size) +
                            " bytes, and a message is at most 262144"}),
              shown(answered(table::SAY, std::unexpected(Failure(long_text)))));
    // A reply that fits comes back byte for byte, even though it is itself an error.
    const auto small = velkaron_interface::error_reply(1, "fine");
    EXPECT_EQ(small, answered(table::SAY, small));
}

}  // namespace
