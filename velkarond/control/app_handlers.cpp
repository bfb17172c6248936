/*
 * Answers the application requests by handing each one to the apps functions and turning the
 * result into reply bytes. Listing requests fetch the whole list and leave the cutting into pages
 * to the paging helper, using the client's after and limit. Requests that act on something check a
 * needed argument here, pass on a failure from apps as a control failure, and otherwise reply with
 * a bare done or, for a join, with its result.
 */
#include "velkarond/control/app_handlers.hpp"

#include "velkarond/apps/approvals.hpp"
#include "velkarond/apps/offers.hpp"
#include "velkarond/apps/questions.hpp"
#include "velkarond/control/paged.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::typed {

namespace app_handlers_cpp {

namespace table = velkaron_interface::table;

Failure missing(std::string_view field) { return Failure("missing argument " + std::string(field)); }

// The reply is encoded under the request's own name, so the entry passed in must be that of the
// request being answered.
Bytes done(const Request& entry) { return velkaron_interface::typed::reply_body(entry.name, table::Done{}); }

}  // namespace app_handlers_cpp

namespace table = velkaron_interface::table;

Answer Handler<table::AppQuestionsArgs>::answer(table::AppQuestionsArgs args, const Hub& hub) {
    table::AppQuestionsReply reply;
    reply.questions = apps::questions(*hub);
    // Set to false because the list is still complete here; the paging helper takes over the reply
    // next.
    reply.more = false;
    co_return paged::one_list(table::APP_QUESTIONS, std::move(reply), &table::AppQuestionsReply::questions, "questions",
                             args.after, args.limit);
}

Answer Handler<table::AppAnswerArgs>::answer(table::AppAnswerArgs args, const Hub& hub) {
    // The arguments go over whole, with no check here, so a bad or incomplete answer has to be
    // refused by apps::answer.
    auto answered = apps::answer(*hub, args);
    if (!answered) co_return std::unexpected(Failure::of(answered.error()));
    co_return app_handlers_cpp::done(table::APP_ANSWER);
}

Answer Handler<table::ApprovalsArgs>::answer(table::ApprovalsArgs args, const Hub& hub) {
    table::ApprovalsReply reply;
    reply.approvals = apps::list_approvals(*hub);
    reply.more = false;
    co_return paged::one_list(table::APPROVALS, std::move(reply), &table::ApprovalsReply::approvals, "approvals",
                             args.after, args.limit);
}

Answer Handler<table::ApprovalRevokeArgs>::answer(table::ApprovalRevokeArgs args, const Hub& hub) {
    // Tested before the dereference below, since the client may leave the id out.
    if (!args.id) co_return std::unexpected(app_handlers_cpp::missing("id"));
    auto revoked = apps::revoke(*hub, *args.id);
    if (!revoked) co_return std::unexpected(Failure::of(revoked.error()));
    co_return app_handlers_cpp::done(table::APPROVAL_REVOKE);
}

Answer Handler<table::AppOffersArgs>::answer(table::AppOffersArgs args, const Hub& hub) {
    table::AppOffersReply reply;
    reply.offers = apps::list_offers(*hub);
    reply.more = false;
    co_return paged::one_list(table::APP_OFFERS, std::move(reply), &table::AppOffersReply::offers, "offers", args.after,
                             args.limit);
}

Answer Handler<table::AppJoinArgs>::answer(table::AppJoinArgs args, const Hub& hub) {
    if (!args.space) co_return std::unexpected(app_handlers_cpp::missing("space"));
    auto joined = apps::join(*hub, *args.space);
    if (!joined) co_return std::unexpected(Failure::of(joined.error()));
    // Unlike an answer or a revoke, a join replies with the value apps::join returned.
    co_return velkaron_interface::typed::reply_body(table::APP_JOIN.name, *joined);
}

}  // namespace velkarond::control::typed
