#pragma once
// Mailbox tokens as pre-shared secrets of the link endpoint: admitted while
// active, dismissed with the sessions they let in.

#include <cstdint>

#include "link/endpoint.hpp"
#include "velkarond/mailbox/mailbox.hpp"

namespace velkarond::mailbox {

// What admission needs of the hub: the endpoint's table of secrets and the
// sessions admitted with a token.
class Link {
  public:
    virtual ~Link() = default;
    virtual std::uint64_t add_secret(velkaron_link::endpoint::SecretEntry entry) = 0;
    virtual void remove_secret(std::uint64_t id) = 0;
    virtual void end_sessions(const Token& token) = 0;
};

// The secret a token's holder dials with; the holder wipes it.
velkaron_crypto::secret::Secret32 token_secret(const Token& token);

// A token admitted already is not admitted again.
void admit(Mailbox& mailbox, Link& link, const Token& token);
void dismiss(Mailbox& mailbox, Link& link, const Token& token);
// Every active token of the own store, ascending.
void open(Mailbox& mailbox, Link& link);
void close(Mailbox& mailbox, Link& link);
Registered register_token(Mailbox& mailbox, Link& link, const Token& token);
void revoke(Mailbox& mailbox, Link& link, const Token& token);

}  // namespace velkarond::mailbox
