/*
 * Sorts an invitation's text into one of three outcomes before anything is dialled: a refusal, a
 * question back to the user about whom it is for, or a Checked value to act on. The text is parsed
 * first, then a recovery target is settled, and only then are the device's own identity and its
 * role as helper weighed. Each refusal returns at once, so the first failing check decides the
 * message.
 */
#include "velkarond/contacts/accept_checks.hpp"

#include <algorithm>

#include "velkarond/hub/text.hpp"

namespace velkarond::contacts {

namespace accept_checks_file {

bool all_zero(const std::array<std::uint8_t, 32>& key) {
    return std::ranges::all_of(key, [](std::uint8_t b) { return b == 0; });
}

}  // namespace accept_checks_file

std::expected<Checked, AcceptFailure> check_invitation(const AcceptArgs& args, const Here& here) {
    const auto refuse = [](std::string text) { return std::unexpected(AcceptFailure(Error(std::move(text)))); };
    auto invitation = Invitation::from_text(trim(args.text));
    if (!invitation) return refuse("that is not an invitation");
    if (invitation->recovery && accept_checks_file::all_zero(*invitation->recovery)) {
        if (!args.for_whom)
            return std::unexpected(AcceptFailure(NeedsFor{
                "That invitation is to help someone recover their identity: say whom, of those you guard"}));
        invitation->recovery = *args.for_whom;
    }
    if (!here.me) return refuse("this device does not belong to anyone");
    const bool recovery = invitation->recovery.has_value();
    if (recovery && !args.in_person)
        return refuse(
            "that is an invitation to help someone recover their identity; only you, using it yourself, can take "
            "it up. Nothing was sent.");
    // Runs after the target has been filled in, so a person given through for_whom is held to the
    // same rule as one named in the invitation.
    if (recovery && (*invitation->recovery == invitation->identity || *invitation->recovery == *here.me))
        return refuse("that recovery invitation names its own maker or you; nothing was sent");
    Checked out{.invitation = std::move(*invitation), .me = *here.me, .connects = args.connects,
                .introductions = args.introductions};
    // A helper's flags are fixed here, whatever the arguments asked for.
    if (recovery && here.helper) {
        out.connects = true;
        out.introductions = false;
    } else if (recovery) {
        // Returns before the own-invitation and refused checks below, so those have not been made
        // on a result with for_guardian set.
        out.for_guardian = true;
        return out;
    } else if (here.helper) {
        return refuse("that is not a recovery invitation");
    }
    if (out.invitation.identity == out.me) return refuse("that invitation is your own");
    if (here.refused && here.refused(out.invitation.identity))
        return refuse("you have refused whoever made that invitation");
    return out;
}

}  // namespace velkarond::contacts
