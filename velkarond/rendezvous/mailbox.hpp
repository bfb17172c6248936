#pragma once
// What rendezvous asks of the mailbox, which joins the hub later: whether a
// token is active in this device's own mailbox store, and the one visit to
// a host at a time that host sessions share with mailbox visits.

#include <memory>
#include <optional>

#include "velkarond/peers/kind.hpp"

namespace velkarond::rendezvous {

class Mailbox {
  public:
    virtual ~Mailbox() = default;
    virtual bool is_active(const daemon::Token16& token) = 0;
    // Dropping the guard ends the visit; none while one to that host runs.
    using Going = std::shared_ptr<void>;
    virtual std::optional<Going> going_to(const daemon::Key32& host_link_key) = 0;
};

}  // namespace velkarond::rendezvous
