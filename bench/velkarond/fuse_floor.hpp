#pragma once
// FUSE alone: one file, "big.bin", served from a plain file by a file
// system of a few callbacks, with no cipher, no hashing and no store,
// through the kernel interface and options the mounted view takes
// (requests of up to 1 MiB, reads of a file in parallel, 64 requests in
// the background, the page cache kept on open, 16 loop threads). Read cold
// beside the mount and the plain file, it shows what the kernel's FUSE
// costs on its own.

#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace bench_velkarond_mount::fuse_floor {

inline constexpr fuse_ino_t FILE_INO = 2;
inline constexpr const char* NAME = "big.bin";

struct Backing {
    int fd = -1;
    std::uint64_t size = 0;
};

inline Backing& backing_of(fuse_req_t req) { return *static_cast<Backing*>(fuse_req_userdata(req)); }

inline struct stat attr_of(fuse_ino_t ino, const Backing& b) {
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0644;
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(b.size);
    }
    return st;
}

inline void init(void*, fuse_conn_info* conn) {
    conn->max_write = 1 << 20;
    conn->max_readahead = std::min(conn->max_readahead, 4u << 20);
    conn->max_background = 64;
    conn->congestion_threshold = 48;
    conn->want |= FUSE_CAP_ASYNC_READ & conn->capable;
    conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_AUTO_INVAL_DATA);
}

inline void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, NAME) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = FILE_INO;
    e.attr = attr_of(FILE_INO, backing_of(req));
    e.attr_timeout = 3600;
    e.entry_timeout = 3600;
    fuse_reply_entry(req, &e);
}

inline void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID && ino != FILE_INO) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = attr_of(ino, backing_of(req));
    fuse_reply_attr(req, &st, 3600);
}

inline void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != FILE_INO) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    fi->keep_cache = 1;
    fi->noflush = 1;
    fuse_reply_open(req, fi);
}

inline void read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info*) {
    // The bytes through this process, as the view's go: read, then
    // written to the kernel.
    thread_local std::vector<char> buffer;
    buffer.resize(std::max(buffer.size(), size));
    const ssize_t n = ::pread(backing_of(req).fd, buffer.data(), size, off);
    if (n < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    fuse_reply_buf(req, buffer.data(), static_cast<std::size_t>(n));
}

inline void release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

inline fuse_lowlevel_ops operations() {
    fuse_lowlevel_ops ops{};
    ops.init = init;
    ops.lookup = lookup;
    ops.getattr = getattr;
    ops.open = open;
    ops.read = read;
    ops.release = release;
    return ops;
}

// Mounted while it lives; none when the kernel refused.
class Served {
  public:
    static std::unique_ptr<Served> mount(const std::filesystem::path& point, const std::filesystem::path& file) {
        std::unique_ptr<Served> s(new Served);
        s->backing_.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (s->backing_.fd < 0 || ::fstat(s->backing_.fd, &st) != 0) return nullptr;
        s->backing_.size = static_cast<std::uint64_t>(st.st_size);
        std::error_code ec;
        std::filesystem::create_directories(point, ec);
        char arg0[] = "fuse-floor";
        char arg1[] = "-o";
        char arg2[] = "fsname=fuse-floor,default_permissions";
        char* argv[] = {arg0, arg1, arg2};
        fuse_args args = FUSE_ARGS_INIT(3, argv);
        static const fuse_lowlevel_ops ops = operations();
        s->se_ = fuse_session_new(&args, &ops, sizeof ops, &s->backing_);
        if (!s->se_) return nullptr;
        if (fuse_session_mount(s->se_, point.c_str()) != 0) return nullptr;
        s->mounted_ = true;
        s->loop_ = std::thread([se = s->se_] {
            fuse_loop_config* config = fuse_loop_cfg_create();
            fuse_loop_cfg_set_max_threads(config, 16);
            fuse_loop_cfg_set_clone_fd(config, 0);
            (void)fuse_session_loop_mt(se, config);
            fuse_loop_cfg_destroy(config);
        });
        return s;
    }
    ~Served() {
        if (se_) {
            fuse_session_exit(se_);
            if (mounted_) fuse_session_unmount(se_);
            if (loop_.joinable()) loop_.join();
            fuse_session_destroy(se_);
        }
        if (backing_.fd >= 0) ::close(backing_.fd);
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

  private:
    Served() = default;
    Backing backing_;
    fuse_session* se_ = nullptr;
    bool mounted_ = false;
    std::thread loop_;
};

}  // namespace bench_velkarond_mount::fuse_floor
