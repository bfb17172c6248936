/*
 * Lays out the records for application questions, approvals and offers of spaces, each as a list
 * of rows handed to a declaring macro. The three listings page alike: the arguments take after and
 * limit, and the reply brings one batch, a more flag and an optional next of the same uint type as
 * after. An entry then feeds a follow-up: a question's id goes into AppAnswerArgs, an approval's
 * id into ApprovalRevokeArgs, an offer's space into AppJoinArgs. Argument fields are all marked
 * optional, so code handling a request must decide what a left-out one means. Argument numbers
 * start at 1, reply numbers at 2.
 */
#pragma once
// Applications.
// The records these requests are the first to use, then their argument and reply records.

#include "interface/typed/record.hpp"

namespace velkaron_interface::table {

// A row reads F(number, name, type, presence), so the second one here is field 2, called space, a
// 32-byte value that is required. The list produces nothing by itself; it expands where a
// declaring macro passes in its own F. Two traps come with the form. A type with a bare comma
// between its angle brackets would be split into two macro arguments. A double-slash comment
// placed between rows would swallow the rows after it, because the backslashes join the lines
// before comments are removed.
#define VELKARON_ROWS_APP_SPACE(F) \
    F(1, name, text, required)         \
    F(2, space, bytes_n<32>, required)
// AppSpace has to be declared ahead of AppQuestion, whose spaces row holds records of it. The rows
// are expanded at the declaring line and not at their define, so that line is where the type must
// already be known. Numbers belong to one record only: name is 1 here but 3 in AppOffer, and space
// is 2 here but 5 there, so rows can't be copied across unchanged. In ApprovalShown the family row
// is retired yet still listed, which keeps number 4 taken; a new field there goes after 10, as 11,
// and not into 4.
VELKARON_NESTED(AppSpace, APP_SPACE, "app space", VELKARON_ROWS_APP_SPACE)

#define VELKARON_ROWS_APP_QUESTION(F) \
    F(1, asks, text, required)                \
    F(2, id, uint, required)                  \
    F(3, name, text, required)                \
    F(4, program, text, required)             \
    F(5, role, text, optional)                \
    F(6, what, text, required)                \
    F(7, spaces, records<AppSpace>, optional)
VELKARON_NESTED(AppQuestion, APP_QUESTION, "app question", VELKARON_ROWS_APP_QUESTION)

#define VELKARON_ROWS_APPROVAL_SHOWN(F) \
    F(1, change, boolean, required)      \
    F(2, covers, text, required)         \
    F(3, device, text, optional)         \
    F(4, family, bytes_n<32>, retired)   \
    F(5, id, bytes_n<16>, required)      \
    F(6, name, text, required)           \
    F(7, program, text, required)        \
    F(8, revoked, boolean, required)     \
    F(9, this_device, boolean, required) \
    F(10, space, bytes_n<32>, optional)
VELKARON_NESTED(ApprovalShown, APPROVAL_SHOWN, "approval", VELKARON_ROWS_APPROVAL_SHOWN)

#define VELKARON_ROWS_APP_OFFER(F) \
    F(1, application, text, optional)  \
    F(2, from, text, required)         \
    F(3, name, text, required)         \
    F(4, sentence, text, optional)     \
    F(5, space, bytes_n<32>, required)
VELKARON_NESTED(AppOffer, APP_OFFER, "app offer", VELKARON_ROWS_APP_OFFER)

#define VELKARON_ROWS_APP_QUESTIONS_ARGS(F) \
    F(1, after, uint, optional) \
    F(2, limit, uint, optional)
VELKARON_RECORD(AppQuestionsArgs, VELKARON_ROWS_APP_QUESTIONS_ARGS)

#define VELKARON_ROWS_APP_QUESTIONS_REPLY(F) \
    F(2, questions, records<AppQuestion>, required) \
    F(3, more, boolean, required)                   \
    F(4, next, uint, optional)
VELKARON_RECORD(AppQuestionsReply, VELKARON_ROWS_APP_QUESTIONS_REPLY)

#define VELKARON_ROWS_APP_ANSWER_ARGS(F) \
    F(1, id, uint, optional)          \
    F(2, yes, boolean, optional)      \
    F(3, people, list<ref>, optional) \
    F(4, role, text, optional)        \
    F(5, space, ref, optional)
VELKARON_RECORD(AppAnswerArgs, VELKARON_ROWS_APP_ANSWER_ARGS)

#define VELKARON_ROWS_APPROVALS_ARGS(F) \
    F(1, after, uint, optional) \
    F(2, limit, uint, optional)
VELKARON_RECORD(ApprovalsArgs, VELKARON_ROWS_APPROVALS_ARGS)

#define VELKARON_ROWS_APPROVALS_REPLY(F) \
    F(2, approvals, records<ApprovalShown>, required) \
    F(3, more, boolean, required)                     \
    F(4, next, uint, optional)
VELKARON_RECORD(ApprovalsReply, VELKARON_ROWS_APPROVALS_REPLY)

#define VELKARON_ROWS_APPROVAL_REVOKE_ARGS(F) \
    F(1, id, ref, optional)
VELKARON_RECORD(ApprovalRevokeArgs, VELKARON_ROWS_APPROVAL_REVOKE_ARGS)

#define VELKARON_ROWS_APP_OFFERS_ARGS(F) \
    F(1, after, uint, optional) \
    F(2, limit, uint, optional)
VELKARON_RECORD(AppOffersArgs, VELKARON_ROWS_APP_OFFERS_ARGS)

#define VELKARON_ROWS_APP_OFFERS_REPLY(F) \
    F(2, offers, records<AppOffer>, required) \
    F(3, more, boolean, required)             \
    F(4, next, uint, optional)
VELKARON_RECORD(AppOffersReply, VELKARON_ROWS_APP_OFFERS_REPLY)

#define VELKARON_ROWS_APP_JOIN_ARGS(F) \
    F(1, space, ref, optional)
VELKARON_RECORD(AppJoinArgs, VELKARON_ROWS_APP_JOIN_ARGS)

#define VELKARON_ROWS_APP_JOIN_REPLY(F) \
    F(2, space, bytes_n<32>, required) \
    F(3, name, text, required)
VELKARON_RECORD(AppJoinReply, VELKARON_ROWS_APP_JOIN_REPLY)

}  // namespace velkaron_interface::table
