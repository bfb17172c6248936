/*
 * Copies a text out to the devices and reads back the clip on offer, translating between request
 * fields and the clipboard functions. Copying may suspend and can fail; reading does neither.
 */
#include "velkarond/control/clipboard.hpp"

#include <utility>

#include "velkarond/clipboard/clipboard.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;

Answer Handler<table::ClipCopyArgs>::answer(table::ClipCopyArgs args, const Hub& hub) {
    // Only an absent text is refused here; an empty one is passed on to clipboard::copy.
    if (!args.text) co_return std::unexpected(Failure("missing argument text"));
    auto copied = co_await clipboard::copy(hub, std::move(*args.text));
    if (!copied) co_return std::unexpected(Failure::of(copied.error()));
    table::ClipCopyReply reply;
    reply.devices = *copied;
    co_return velkaron_interface::typed::reply_body(table::CLIP_COPY.name, reply);
}

Answer Handler<table::ClipArgs>::answer(table::ClipArgs, const Hub& hub) {
    table::ClipReply reply;
    // With no clip on offer the fields keep their defaults, and the request still succeeds.
    if (auto pasted = clipboard::paste(*hub)) {
        reply.from = std::move(pasted->from);
        reply.here = pasted->here;
        reply.seconds = pasted->seconds;
        reply.text = std::move(pasted->text);
    }
    co_return velkaron_interface::typed::reply_body(table::CLIP.name, reply);
}

}  // namespace velkarond::control::typed
