/*
 * Keeps the link endpoint's secrets in step with the mailbox's own active tokens: admitting a
 * token adds a secret derived from it, and dismissing it removes that secret and ends the token's
 * sessions. The admitted map ties each secret's id to its token, which is how dismiss finds what
 * to remove. own_mutex is released before admitted_mutex is taken.
 */
#include "velkarond/mailbox/admission.hpp"

#include "crypto/derive.hpp"

namespace velkarond::mailbox {

velkaron_crypto::secret::Secret32 token_secret(const Token& token) {
    return velkaron_crypto::derive::derive(velkaron_crypto::derive::DeriveContext::Token, token);
}

void admit(Mailbox& mailbox, Link& link, const Token& token) {
    // The endpoint's lock is taken inside this one, never the other way.
    std::lock_guard lock(mailbox.admitted_mutex);
    // A token already admitted must not get a second secret, so open can run again over the same
    // tokens.
    for (const auto& [_, admitted] : mailbox.admitted)
        if (admitted == token) return;
    velkaron_link::endpoint::SecretEntry entry(token_secret(token).bytes());
    entry.uses = std::nullopt;
    const std::uint64_t id = link.add_secret(std::move(entry));
    mailbox.admitted[id] = token;
}

void dismiss(Mailbox& mailbox, Link& link, const Token& token) {
    {
        std::lock_guard lock(mailbox.admitted_mutex);
        for (auto it = mailbox.admitted.begin(); it != mailbox.admitted.end();) {
            if (it->second == token) {
                link.remove_secret(it->first);
                it = mailbox.admitted.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Sessions end only after the secret is removed, so a peer cannot open a new one with it in
    // between.
    link.end_sessions(token);
}

namespace admission {

std::vector<Token> own_active(Mailbox& mailbox) {
    std::lock_guard lock(mailbox.own_mutex);
    return mailbox.own.active();
}

}  // namespace admission

void open(Mailbox& mailbox, Link& link) {
    for (const auto& token : admission::own_active(mailbox)) admit(mailbox, link, token);
}

// The tokens stay active in mailbox.own, so a later open admits them again.
void close(Mailbox& mailbox, Link& link) {
    for (const auto& token : admission::own_active(mailbox)) dismiss(mailbox, link, token);
}

Registered register_token(Mailbox& mailbox, Link& link, const Token& token) {
    Registered result;
    {
        std::lock_guard lock(mailbox.own_mutex);
        result = mailbox.own.register_token(token);
    }
    if (result == Registered::Now) admit(mailbox, link, token);
    return result;
}

void revoke(Mailbox& mailbox, Link& link, const Token& token) {
    {
        std::lock_guard lock(mailbox.own_mutex);
        mailbox.own.revoke(token);
    }
    dismiss(mailbox, link, token);
}

}  // namespace velkarond::mailbox
