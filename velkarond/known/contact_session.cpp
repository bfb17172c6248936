#include <chrono>

#include "velkarond/known/start.hpp"

namespace velkarond::known {

namespace {

// A contact session of the hub, as the keepalives see it.
class LinkContact final : public ContactSession {
  public:
    LinkContact(Key32 identity, daemon::SessionRef s, std::function<std::chrono::steady_clock::time_point()> now)
        : identity_(identity), s_(std::move(s)), now_(std::move(now)) {}
    Key32 peer_key() const override { return s_->peer_key(); }
    Key32 identity() const override { return identity_; }
    std::optional<Duration> keepalive() const override {
        const auto* l = s_->link();
        return l ? l->keepalive() : std::nullopt;
    }
    void set_keepalive(std::optional<Duration> interval) override {
        if (const auto* l = s_->link()) l->set_keepalive(interval);
    }
    bool pinged_twice_within(Duration d) const override {
        const auto* l = s_->link();
        return l && l->pinged_twice_within(d);
    }
    bool heard_within(Duration d) const override {
        const auto* l = s_->link();
        return l && now_() - l->last_heard() <= d;
    }
    bool is_closed() const override { return s_->is_closed(); }
    void close(std::string reason) override { s_->close(std::move(reason)); }

  private:
    Key32 identity_;
    daemon::SessionRef s_;
    std::function<std::chrono::steady_clock::time_point()> now_;
};

}  // namespace

std::shared_ptr<ContactSession> link_contact(Key32 identity, daemon::SessionRef session,
                                             std::function<std::chrono::steady_clock::time_point()> now) {
    return std::make_shared<LinkContact>(identity, std::move(session), std::move(now));
}

}  // namespace velkarond::known
