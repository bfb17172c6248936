// The connection's reads and writes, taking the kernel's offer to leave
// the set-ID bits to the mount (see fuse_wire.hpp).

#include "velkarond/files/mounted/fuse.hpp"

#if VELKARON_HAVE_FUSE

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <vector>

#include "velkarond/files/mounted/fuse_view.hpp"

namespace velkarond::fs::fuse::wire {

namespace fs_fuse_wire {

Wire& wire_of(void* userdata) { return static_cast<View*>(userdata)->wire; }

// How long the loop thread that kept its turn looks for the next request
// before it sleeps in the kernel. A program that makes many small requests in
// a row (an archive unpacked) sends the next one within some microseconds of
// its answer; found by looking, it costs no wake-up of a sleeping thread,
// which on a virtual machine's idle processor takes longer than answering.
constexpr auto LOOK_FOR = std::chrono::microseconds(50);

// The wire whose turn this thread has, if any.
thread_local Wire* holding = nullptr;

void unlock(void* mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)); }

void take_turn(Wire& w) {
    if (holding == &w) return;
    pthread_mutex_lock(&w.mutex);
    pthread_cleanup_push(unlock, &w.mutex);
    while (w.taken) pthread_cond_wait(&w.turn_free, &w.mutex);
    w.taken = true;
    pthread_cleanup_pop(1);
    holding = &w;
}

// Until a request is waiting or the time is up.
void look_for_request(int fd) {
    const auto until = std::chrono::steady_clock::now() + LOOK_FOR;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) == 0 && std::chrono::steady_clock::now() < until) {
    }
}

ssize_t read_request(int fd, void* buf, std::size_t len, void* userdata) {
    Wire& w = wire_of(userdata);
    // Only a thread that kept its turn looks: after a request that let it
    // go (reads that wait, large writes), the processors are better left to
    // the work.
    const bool kept = holding == &w;
    take_turn(w);
    if (kept) look_for_request(fd);
    const ssize_t n = ::read(fd, buf, len);
    // The connection ended: the waiting threads find that out themselves.
    if (n < 0 && errno == ENODEV) {
        const int error = errno;
        let_go(w);
        errno = error;
    }
    if (n >= static_cast<ssize_t>(sizeof(fuse_in_header) + sizeof(fuse_init_in))) {
        fuse_in_header in{};
        std::memcpy(&in, buf, sizeof in);
        if (in.opcode == FUSE_INIT) {
            fuse_init_in init{};
            std::memcpy(&init, static_cast<const char*>(buf) + sizeof in, sizeof init);
            if (init.flags & FUSE_HANDLE_KILLPRIV) w.init.store(in.unique);
        }
    }
    return n;
}

ssize_t write_reply(int fd, struct iovec* iov, int count, void* userdata) {
    Wire& w = wire_of(userdata);
    const std::uint64_t init = w.init.load();
    if (init != 0 && count >= 2 && iov[0].iov_len == sizeof(fuse_out_header) &&
        iov[1].iov_len >= offsetof(fuse_init_out, flags) + sizeof(std::uint32_t)) {
        fuse_out_header out{};
        std::memcpy(&out, iov[0].iov_base, sizeof out);
        if (out.unique == init && out.error == 0) {
            w.init.store(0);
            std::vector<char> body(static_cast<const char*>(iov[1].iov_base),
                                   static_cast<const char*>(iov[1].iov_base) + iov[1].iov_len);
            std::uint32_t flags = 0;
            std::memcpy(&flags, body.data() + offsetof(fuse_init_out, flags), sizeof flags);
            flags |= FUSE_HANDLE_KILLPRIV;
            std::memcpy(body.data() + offsetof(fuse_init_out, flags), &flags, sizeof flags);
            std::vector<struct iovec> taken(iov, iov + count);
            taken[1].iov_base = body.data();
            return ::writev(fd, taken.data(), count);
        }
    }
    return ::writev(fd, iov, count);
}

ssize_t splice_reply(int fdin, off_t* offin, int fdout, off_t* offout, std::size_t len, unsigned int flags,
                     void*) {
    return ::splice(fdin, offin, fdout, offout, len, flags);
}

}  // namespace fs_fuse_wire

void let_go(Wire& w) {
    if (fs_fuse_wire::holding != &w) return;
    fs_fuse_wire::holding = nullptr;
    pthread_mutex_lock(&w.mutex);
    w.taken = false;
    pthread_mutex_unlock(&w.mutex);
    pthread_cond_signal(&w.turn_free);
}

const fuse_custom_io& io() {
    static const fuse_custom_io ops{fs_fuse_wire::write_reply, fs_fuse_wire::read_request, nullptr,
                                    fs_fuse_wire::splice_reply};
    return ops;
}

}  // namespace velkarond::fs::fuse::wire

#endif
