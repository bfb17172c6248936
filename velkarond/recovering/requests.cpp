// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/recovering/requests.hpp"

#include <filesystem>

#include "contact/invitation.hpp"
#include "encoding/text.hpp"
#include "encoding/unhex.hpp"
#include "platform/timer.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/recovering/finishing.hpp"
#include "velkarond/recovering/helping.hpp"
#include "velkarond/recovering/recovered.hpp"

namespace velkarond::recovering {

namespace requests {

using velkaron_contact::invitation::Invitation;
using velkaron_interface::Ref;

// The 32 id bytes a reference gives: bytes as they are, a text as hex.
std::expected<Key32, Error> identity_given(const Ref& given) {
    // Stays empty when bytes of another length or text that is not such an id are given, so both
    // end in the one error below.
    std::optional<Key32> id;
    if (const auto* bytes = std::get_if<Ref::Id>(&given.form())) {
        if (bytes->bytes.size() == 32) {
            id.emplace();
            std::ranges::copy(bytes->bytes, id->begin());
        }
    } else {
        const auto* hex = std::get_if<Ref::Hex>(&given.form());
        // What is neither bytes nor hex has to be a name here, since `std::get` throws on any
        // other form. A name is tried as hex too, so an id that was taken for a name still works.
        const std::string& text = hex ? hex->text : std::get<Ref::Name>(given.form()).text;
        id = velkaron_encoding::text::unhex<32>(trim(velkaron_interface::shown(text)));
    }
    if (!id) return std::unexpected(Error(given.text() + " is not an identity id (64 hex digits)"));
    return *id;
}

// A named coroutine with parameters by value: its frame owns the hub and the text. A lambda that
// was itself a coroutine would read its captures from the lambda object, which can be gone when it
// resumes.
asio::awaitable<std::expected<contacts::Accepted, contacts::AcceptFailure>> accept_there(std::shared_ptr<Daemon> hub,
                                                                                         std::string text) {
    contacts::AcceptArgs args;
    args.text = std::move(text);
    co_return co_await contacts::accept_for(std::move(hub), std::move(args));
}

// Shaped as a coroutine for the helper's `on`, though nothing in it waits. The frame holds the hub
// for as long as it runs.
asio::awaitable<std::expected<std::string, Error>> invite_there(std::shared_ptr<Daemon> hub,
                                                               std::optional<std::string> at, Key32 person) {
    auto made = contacts::invite_recovery(*hub, std::move(at), person);
    if (!made) co_return std::unexpected(made.error());
    co_return made->to_text();
}

// Steps 4 to 6 of a start, under RECOVERING: the record made or kept, its
// person checked and set, and saved.
std::expected<Under, Error> keep_record(Daemon& hub, const std::optional<Invitation>& invitation,
                                                            const std::optional<Key32>& identity) {
    // Held from the load to the save. Without it two starts could both find no record and each
    // keep words of its own.
    auto held = daemon::lock(RECOVERING);
    auto record = load(hub);
    // Words are made only when there is no record, so starting again keeps the phrase and with it
    // the fingerprint already shown.
    if (!record) {
        const auto words = RecoveryPhrase::generate().to_words();
        record = Under::with_words(words.view());
    }
    // The invitation's person goes before the given identity. An invitation that gets here names
    // one, because `start` refuses those that do not.
    const auto target = invitation ? invitation->recovery : identity;
    if (target) {
        const auto named = identity_of(*record);
        // A recorded person that gives no id is unequal to the target as well, and is refused
        // rather than replaced.
        if (record->identity && named != target) {
            return std::unexpected(Error("this device is recovering someone else; that is for another person"));
        }
        // Invitation for A, identity B, no record yet: the target is A, the check above passes and
        // this one refuses. Nothing has been saved by then, so the new words go too.
        if (invitation && identity && *invitation->recovery != *identity) {
            return std::unexpected(Error("that invitation is for someone else"));
        }
        record->identity = velkaron_encoding::text::hex(*target);
    }
    if (auto saved = save(hub, *record); !saved) return std::unexpected(saved.error());
    return std::move(*record);
}

}  // namespace requests

asio::awaitable<std::expected<Started, Error>> start(std::shared_ptr<Daemon> hub, std::optional<std::string> code,
                                                     std::optional<velkaron_interface::Ref> identity) {
    using Result = std::expected<Started, Error>;
    // The device, the code and the identity are checked before `keep_record`, so a request with a
    // mistake in it leaves no record behind.
    if (auto fresh = not_set_up(*hub); !fresh) co_return Result(std::unexpect, fresh.error());
    std::optional<requests::Invitation> invitation;
    if (code) {
        auto read = requests::Invitation::from_text(trim(*code));
        if (!read) co_return Result(std::unexpect, Error("that is not an invitation"));
        // `keep_record` reads this person without looking again, so an ordinary contact invitation
        // has to stop here.
        if (!read->recovery) {
            co_return Result(std::unexpect,
                             Error("that is not a recovery invitation. Ask a guardian for one: their device makes it."));
        }
        invitation = std::move(*read);
    }
    std::optional<Key32> given;
    if (identity) {
        auto id = requests::identity_given(*identity);
        if (!id) co_return Result(std::unexpect, id.error());
        given = *id;
    }
    // Saved before the helper is started or the guardian called. When either fails, the words are
    // already kept and a second try goes on with the same ones.
    auto record = requests::keep_record(*hub, invitation, given);
    if (!record) co_return Result(std::unexpect, record.error());

    auto running = co_await helper(hub);
    if (!running) co_return Result(std::unexpect, running.error());
    if (invitation) {
        // The lambda only passes copies on to `accept_there`, so the coroutine does not depend on
        // the lambda's own life.
        auto accepted_call = (*running)->on([text = invitation->to_text()](auto there) {
            return requests::accept_there(std::move(there), text);
        });
        auto accepted = co_await std::move(accepted_call);
        if (!accepted) {
            co_return Result(std::unexpect, Error("could not reach that guardian: " + contacts::message(accepted.error())));
        }
    }
    auto phrase = phrase_of(*record);
    if (!phrase) co_return Result(std::unexpect, phrase.error());
    Started out{.fingerprint = the_fingerprint(*hub, *phrase), .identity = std::nullopt};
    if (record->identity) out.identity = identity_bytes(*record->identity);
    co_return out;
}

asio::awaitable<std::expected<Invited, Error>> invite(std::shared_ptr<Daemon> hub, std::optional<std::string> at) {
    using Result = std::expected<Invited, Error>;
    if (auto fresh = not_set_up(*hub); !fresh) co_return Result(std::unexpect, fresh.error());
    auto record = load(*hub);
    // The person and the phrase both come from the record, so an invitation cannot come before a
    // start.
    if (!record) co_return Result(std::unexpect, Error("no recovery is under way here: start one first"));
    const Key32 person = identity_of(*record).value_or(Key32{});
    auto running = co_await helper(hub);
    if (!running) co_return Result(std::unexpect, running.error());
    auto code_call = (*running)->on([at = std::move(at), person](auto there) {
        return requests::invite_there(std::move(there), at, person);
    });
    auto code = co_await std::move(code_call);
    if (!code) co_return Result(std::unexpect, code.error());
    auto phrase = phrase_of(*record);
    if (!phrase) co_return Result(std::unexpect, phrase.error());
    co_return Invited{.code = std::move(*code), .fingerprint = the_fingerprint(*hub, *phrase)};
}

// An empty answer does not always mean that there was nothing to cancel: with a phrase that cannot
// be read the recovery is still removed, just without a fingerprint.
asio::awaitable<std::optional<std::string>> cancel(std::shared_ptr<Daemon> hub) {
    // Never under a finish: it would stop the helper and remove the record
    // the finish still works from. Looked at again once it is held.
    auto permit = co_await FINISHING.acquire();
    if (!permit) co_return std::nullopt;
    auto record = load(*hub);
    if (!record) co_return std::nullopt;
    std::optional<std::string> fingerprint;
    // Worked out while the record is still there, since the phrase it needs goes with it.
    if (auto phrase = phrase_of(*record)) fingerprint = the_fingerprint(*hub, *phrase);
    // Drops the words from memory before the wait for the helper.
    record.reset();
    // The helper is stopped before RECOVERING is taken, so that no lock is held across a wait.
    co_await stop_helper(hub);
    {
        auto held = daemon::lock(RECOVERING);
        std::error_code ec;
        // With `ec` the call does not throw, and a file that is already gone is no error.
        std::filesystem::remove(hub->paths.recovering(), ec);
    }
    // Tells the clean-up whether a hand-over still has guardians to hear of it.
    helper::remove_left(*hub, kept(hub->paths));
    co_return fingerprint;
}

}  // namespace velkarond::recovering
