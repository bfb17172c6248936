/*
 * Runs one GET through a private curl multi handle on the caller's thread and hands its body out
 * piece by piece. get turns away names under .invalid, then builds a Transfer and drives it until
 * a piece is held or the transfer has ended. From then on read copies out of the held piece and
 * drives curl again once that piece is used up. curl calls on_data from inside those steps, so
 * held_, at_ and paused_ are shared without a lock and one Transfer must not be used from two
 * threads at once.
 */
#include "update/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "update/build_info.hpp"

namespace velkaron_update::http {

namespace {

void global_init() {
    // Transfers may start on several threads; call_once keeps libcurl's global setup to a single
    // run that the others wait for.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Names under .invalid never resolve (RFC 6761): refused here, so that the
// placeholder default source asks no name server.
bool never_resolves(const std::string& address, std::string& host) {
    CURLU* url = curl_url();
    if (url == nullptr) return false;
    char* part = nullptr;
    bool invalid = false;
    if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = part;
        std::string name = host;
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The dot of a fully qualified name goes, so "Example.INVALID." is compared as
        // "example.invalid".
        if (name.ends_with('.')) name.pop_back();
        invalid = name == "invalid" || name.ends_with(".invalid");
        curl_free(part);
    }
    curl_url_cleanup(url);
    return invalid;
}

// curl keeps pointers to this object and to error_, so it must stay at one address: copying is
// deleted, which rules out moving too, and get holds it through a unique_ptr.
class Transfer final : public source::Reader {
  public:
    explicit Transfer(const Request& r) : cut_(r.cut) {
        global_init();
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
        if (multi_ == nullptr || easy_ == nullptr) return;
        error_[0] = '\0';
        user_agent_ = "velkaron/" + std::string(build_info::version());
        curl_easy_setopt(easy_, CURLOPT_URL, r.address.c_str());
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, user_agent_.c_str());
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, r.plain ? "http" : "https");
        // An empty string also overrides proxy variables from the environment.
        if (r.plain) curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        // A release host's latest-release folder redirects; never to plain http.
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
        // Turns a status of 400 or above into a failed transfer, so an error page is not handed
        // out as the body.
        curl_easy_setopt(easy_, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.limits.connect.count()));
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(r.limits.total.count()));
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 65536L);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    }

    ~Transfer() override {
        // Order matters: the easy handle leaves the multi handle before either is cleaned up.
        if (added_) curl_multi_remove_handle(multi_, easy_);
        if (easy_ != nullptr) curl_easy_cleanup(easy_);
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Drives the transfer until it holds body bytes or has ended.
    error::Result<void> start() {
        if (!added_) return std::unexpected(error::Error::msg("cannot start an HTTP request"));
        while (held_.empty() && !done_) step();
        return outcome();
    }

    error::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        while (at_ == held_.size()) {
            // Looked at only once the held piece is used up, so bytes that are still unread are
            // handed out before a failure is reported.
            if (done_) {
                if (auto ended = outcome(); !ended) return std::unexpected(ended.error());
                return 0;
            }
            held_.clear();
            at_ = 0;
            if (paused_) {
                // Cleared before the call, since on_data can run inside it and set the flag again.
                paused_ = false;
                // Delivers the held-back piece at once, through on_data.
                curl_easy_pause(easy_, CURLPAUSE_CONT);
                continue;
            }
            step();
        }
        const std::size_t n = std::min(out.size(), held_.size() - at_);
        std::memcpy(out.data(), held_.data() + at_, n);
        at_ += n;
        return n;
    }

  private:
    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const std::size_t length = size * count;
        if (self->at_ < self->held_.size()) {
            // curl keeps the refused piece and offers the same bytes again after the unpause, so
            // none are lost.
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->held_.clear();
        self->at_ = 0;
        // received_ does not pass cut_, so this cannot wrap. With a cut of 100 and 80 received, a
        // piece of 30 gives room 20: 20 bytes are kept and the 0 returned below makes curl end
        // with CURLE_WRITE_ERROR. A body of exactly 100 bytes ends normally.
        const std::uint64_t room = self->cut_ - self->received_;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, room));
        self->held_.assign(data, data + take);
        self->received_ += take;
        if (take < length) {
            // Past the cut: the transfer stops, and that is its end.
            self->cut_reached_ = true;
            return 0;
        }
        return length;
    }

    void step() {
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
                done_ = true;
                result_ = m->data.result;
            }
        }
        // Waits up to a second for socket activity, but not when there are bytes to read or curl
        // holds a refused piece, as waiting would only delay them.
        if (!done_ && held_.size() == at_ && !paused_) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }

    error::Result<void> outcome() const {
        // A write error counts as success only together with cut_reached_; a transfer still
        // running has not failed yet.
        if (!done_ || result_ == CURLE_OK || (result_ == CURLE_WRITE_ERROR && cut_reached_)) return {};
        return std::unexpected(error::Error::msg(error_[0] != '\0' ? std::string(error_)
                                                                   : std::string(curl_easy_strerror(result_))));
    }

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    bool added_ = false;
    char error_[CURL_ERROR_SIZE];
    std::string user_agent_;
    std::vector<std::uint8_t> held_;
    std::size_t at_ = 0;
    std::uint64_t cut_;
    std::uint64_t received_ = 0;
    bool paused_ = false;
    bool cut_reached_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
};

}  // namespace

error::Result<std::unique_ptr<source::Reader>> get(const Request& request) {
    if (std::string host; never_resolves(request.address, host))
        return std::unexpected(error::Error::msg("Could not resolve host: " + host));
    auto transfer = std::make_unique<Transfer>(request);
    if (auto started = transfer->start(); !started) return std::unexpected(started.error());
    return std::unique_ptr<source::Reader>(std::move(transfer));
}

}  // namespace velkaron_update::http
