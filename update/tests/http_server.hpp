#pragma once
// An HTTP/1.1 server of the test's own on 127.0.0.1: answers each request
// from a table of paths, one connection at a time, and records what was
// asked. A connection hook may run first (a TLS handshake, say) and end the
// connection.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkaron_update::testing {

struct Reply {
    int status = 200;
    std::string body;
    // Extra header lines, each ending "\r\n".
    std::string headers;
};

class HttpServer {
  public:
    // Returns false to end the connection before any request is read.
    using Hook = std::function<bool(int fd)>;

    explicit HttpServer(Hook hook = {}) : hook_(std::move(hook)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::fputs("the test server cannot listen on loopback\n", stderr);
            std::abort();
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" and the path.
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    void put(const std::string& path, Reply reply) {
        std::lock_guard g(mutex_);
        replies_[path] = std::make_shared<const Reply>(std::move(reply));
    }
    void put(const std::string& path, const std::string& body) { put(path, Reply{200, body, ""}); }

    // The paths asked for, in order.
    std::vector<std::string> asked() const {
        std::lock_guard g(mutex_);
        return asked_;
    }
    // Every request's head, in order.
    std::vector<std::string> heads() const {
        std::lock_guard g(mutex_);
        return heads_;
    }
    // Connections accepted, whether or not a request followed.
    int connections() const { return connections_.load(); }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            if (!hook_ || hook_(fd)) answer(fd);
            ::close(fd);
        }
    }

    void answer(int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0 || ::recv(fd, &c, 1, 0) != 1) return;
            head += c;
        }
        const auto first = head.find(' ');
        const auto second = head.find(' ', first + 1);
        const std::string path = head.substr(first + 1, second - first - 1);
        static const auto missing = std::make_shared<const Reply>(Reply{404, "not here\n", ""});
        std::shared_ptr<const Reply> reply = missing;
        {
            std::lock_guard g(mutex_);
            asked_.push_back(path);
            heads_.push_back(head);
            if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
        }
        const std::string head_out = "HTTP/1.1 " + std::to_string(reply->status) +
                                     " Answer\r\nContent-Length: " + std::to_string(reply->body.size()) +
                                     "\r\nConnection: close\r\n" + reply->headers + "\r\n";
        if (send_all(fd, head_out)) send_all(fd, reply->body);
    }

    // False once the client stopped reading.
    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    Hook hook_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Reply>> replies_;
    std::vector<std::string> asked_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

}  // namespace velkaron_update::testing
