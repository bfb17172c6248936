// Mounting the view: the tree built from the files space and the local
// folder, the journal of flushed files read back, the FUSE session on
// threads of its own, the committer, and a watcher that passes the tree's
// invalidations to the kernel and starts a commit when another device
// changed the space. Releasing the view commits what it can, notes every
// unsaved file in the journal and unmounts.

#include "velkarond/files/mounted/fuse.hpp"

#if VELKARON_HAVE_FUSE

#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "velkarond/files/mounted/fuse_view.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::fs::fuse {

namespace fs_fuse_view {

using tree::Inode;
using tree::Kind;
using tree::Tree;

spdlog::logger& log() { return logger("velkarond::fs::fuse"); }

constexpr auto WATCH_TICK = std::chrono::milliseconds(20);
// Between looks at the journal and the space's change count while there is
// work; the first tick after a rest looks at once.
constexpr auto LOOK = std::chrono::milliseconds(100);
// A rest looks again after this long, for a change no counter told of.
constexpr auto REST_BACKSTOP = std::chrono::seconds(10);
// Between tries to write a failed journal again whole.
constexpr auto JOURNAL_RETRY = std::chrono::seconds(1);
constexpr auto LOOP_END_WAIT = std::chrono::seconds(5);
constexpr unsigned MAX_THREADS = 16;
// Staging files kept made ahead: topped up every tick, enough for some
// thousands of new files a second.
constexpr std::size_t SPARE_STAGED = 64;

// The files space as it stands, with the local folder and the journal.
std::expected<Tree, Error> build(daemon::Daemon& hub, const tree::Id32& files_id) {
    std::error_code ec;
    for (const auto& dir : {hub.paths.staging(), hub.paths.local()}) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return std::unexpected(Error::io("cannot create " + dir.string(), ec));
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }
    Tree t(hub.paths.staging(), hub.paths.local());
    {
        auto core = hub.core();
        auto it = core->holders.find(files_id);
        if (it == core->holders.end() || !it->second.space) return std::unexpected(Error("files space not open"));
        const std::optional<tree::Id32> me =
            core->identity ? std::optional(core->identity->log.id()) : std::nullopt;
        const auto snapshot =
            tree::Snapshot::take_as(*it->second.space, it->second.changes, core->device_names(), me);
        (void)t.apply(snapshot);
        t.load_local(&*it->second.space);
    }
    read_back(t);
    // The journal as the tree now stands, in this run's keys, before the
    // folder answers: the lines this run appends name its items so. Should
    // it fail, the folder is shown all the same, on the last run's journal
    // left as it was.
    if (auto j = t.journal_begin(); !j) {
        fs_fuse_view::log().error(
            "Cannot write the journal of your folder ({}). Your folder is shown and saves as usual, but what it has "
            "not saved yet is lost if the daemon stops before the journal can be written, and every fsync reports "
            "the failure until then.",
            j.error().message());
    }
    return t;
}

}  // namespace fs_fuse_view

bool built() { return true; }

View::View(std::shared_ptr<daemon::Daemon> h, const tree::Id32& id, std::shared_ptr<commit::TreeCell> c,
           velkaron_blob::store::ObjectStore& s, std::filesystem::path p)
    : hub(std::move(h)), files_id(id), cell(std::move(c)), store(s), point(std::move(p)) {}

std::expected<void, Error> View::start() {
    std::vector<std::string> words{"velkarond", "-o", "fsname=velkaron,subtype=velkaron,default_permissions"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    se_ = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), this);
    fuse_opt_free_args(&args);
    if (!se_) return std::unexpected(Error("cannot start FUSE for " + point.string()));
    if (fuse_session_mount(se_, point.c_str()) != 0) {
        return std::unexpected(Error("cannot mount at " + point.string() + ": the system refused the mount"));
    }
    mounted_ = true;
    // The same descriptor through reads and writes of our own, before the
    // kernel's first request is read (see fuse_wire.hpp).
    if (fuse_session_custom_io(se_, &wire::io(), fuse_session_fd(se_)) != 0) {
        fs_fuse_view::log().warn("the set-ID bits of {} are left to the kernel", point.string());
    }
    loop_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "velkaron-fuse");
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, fs_fuse_view::MAX_THREADS);
        // Idle threads stay: the one with the turn to read (fuse_wire.hpp)
        // must not leave with it.
        fuse_loop_cfg_set_idle_threads(config, fs_fuse_view::MAX_THREADS);
        fuse_loop_cfg_set_clone_fd(config, 0);
        const int r = fuse_session_loop_mt(se_, config);
        fuse_loop_cfg_destroy(config);
        if (r != 0 && !stop_watch_.load()) fs_fuse_view::log().warn("the folder at {} stopped answering", point.string());
        ended_.store(true);
    });
    struct stat st {};
    if (::stat(point.c_str(), &st) == 0) device_ = st.st_dev;
    // Another device's change raises the hub's counter: the resting watcher
    // hears of it here and looks at the space.
    auto changes = hub->changes.subscribe();
    changes.mark_seen();
    listen_ = hub->runtime.spawn(
        [changes = std::move(changes), weak = std::weak_ptr<commit::TreeCell>(cell),
         bell = bell_]() mutable -> asio::awaitable<void> {
            while (co_await changes.changed()) {
                auto held = weak.lock();
                if (!held) co_return;
                bool resting = false;
                {
                    auto g = commit::lock(held->mutex);
                    if (bell->stop) co_return;
                    bell->changed = true;
                    resting = bell->resting;
                }
                if (resting) bell->wake.notify_one();
            }
        });
    watcher_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "velkaron-inval");
        watch();
    });
    auto committer = commit::spawn_scheduler(hub, cell, files_id, stop_commit_);
    if (!committer) return std::unexpected(committer.error());
    committer_ = std::move(*committer);
    // Saving goes on without it, only later.
    if (auto ahead = commit::spawn_ahead(hub, cell, files_id, stop_commit_)) {
        ahead_ = std::move(*ahead);
    } else {
        fs_fuse_view::log().warn("{}", ahead.error().message());
    }
    return {};
}

void View::spare_taken(std::size_t left) {
    if (left >= fs_fuse_view::SPARE_STAGED / 2) return;
    if (std::exchange(bell_->spares, true)) return;
    bell_->wake.notify_one();
}

std::optional<bool> View::rest_until(std::chrono::steady_clock::time_point next) {
    auto g = commit::lock(cell->mutex);
    const bool asked = bell_->wake.wait_until(g, next, [&] { return bell_->spares || bell_->stop; });
    if (bell_->stop) return std::nullopt;
    bell_->spares = false;
    return !asked || std::chrono::steady_clock::now() >= next;
}

std::optional<bool> View::rest() {
    auto g = commit::lock(cell->mutex);
    const tree::Tree& t = cell->tree;
    const auto work = [&] {
        return bell_->stop || bell_->spares || bell_->changed || !t.invals.empty() ||
               t.journal_synced < t.journal_written;
    };
    bool rung = true;
    if (!work()) {
        // Rung by the tree only while resting: a busy mount's every journal
        // line would otherwise wake the ticking watcher for nothing.
        cell->tree.on_watch = &bell_->wake;
        bell_->resting = true;
        rung = bell_->wake.wait_for(g, fs_fuse_view::REST_BACKSTOP, work);
        bell_->resting = false;
        cell->tree.on_watch = nullptr;
    }
    if (bell_->stop) return std::nullopt;
    return rung;
}

void View::watch() {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + fs_fuse_view::WATCH_TICK;
    Clock::time_point looked{};
    Clock::time_point retried{};
    // The last round failed: a staging file the disk failed to write is
    // flushed again only once a commit saved it, so the next tries keep
    // the slower pace.
    bool round_failed = false;
    for (;;) {
        // Woken early only to top up the spares; the rest keeps its pace.
        const auto rested = rest_until(next);
        if (!rested) return;
        const bool due = *rested;
        if (due) next = Clock::now() + fs_fuse_view::WATCH_TICK;
        std::vector<tree::Inval> invals;
        std::vector<tree::Path> spares;
        tree::Staged::FileOps* ops = nullptr;
        {
            auto g = commit::lock(cell->mutex);
            ops = cell->tree.journal_ops;
            if (due) invals.swap(cell->tree.invals);
            if (const std::size_t held = cell->tree.spare_staged.size(); held < fs_fuse_view::SPARE_STAGED) {
                spares = cell->tree.spare_paths(fs_fuse_view::SPARE_STAGED - held);
            }
        }
        // Made without the tree's lock. One the disk refuses ends the round:
        // a file made meanwhile makes its own and meets the error there.
        std::vector<tree::StagedPtr> made = tree::Tree::make_spares(*ops, spares);
        if (!made.empty()) {
            auto g = commit::lock(cell->mutex);
            auto& spare = cell->tree.spare_staged;
            spare.insert(spare.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
        }
        // Without the tree's lock: the kernel may wait for a callback.
        for (const auto& inval : invals) {
            if (ended_.load()) break;
            if (const auto* e = std::get_if<tree::Inval::Entry>(&inval.v)) {
                fuse_lowlevel_notify_inval_entry(se_, e->parent, e->name.data(), e->name.size());
            } else {
                fuse_lowlevel_notify_inval_inode(se_, std::get<tree::Inval::Inode>(inval.v).ino, 0, 0);
            }
        }
        if (!due || Clock::now() - looked < fs_fuse_view::LOOK) continue;
        looked = Clock::now();
        bool failed = false;
        {
            // Taken before the count is read: a change after it rings again.
            auto g = commit::lock(cell->mutex);
            bell_->changed = false;
            failed = round_failed || cell->tree.journal_failed.has_value();
        }
        // The lines written since the last look, to disk in one batch, with
        // the mount going on meanwhile; a journal that failed is written
        // again whole, at a slower pace (a resting watcher tries at each
        // backstop).
        if (!failed || looked - retried >= fs_fuse_view::JOURNAL_RETRY) {
            if (failed) retried = looked;
            auto synced = tree::Tree::journal_round(cell->mutex, cell->tree);
            round_failed = !synced;
            if (!synced) {
                fs_fuse_view::log().warn("cannot flush the journal of {}: {}", point.string(),
                                         synced.error().message());
            }
        }
        std::optional<std::uint64_t> changes;
        {
            auto core = hub->core();
            if (auto it = core->holders.find(files_id); it != core->holders.end() && it->second.space) {
                changes = it->second.changes;
            }
        }
        bool idle = false;
        {
            // What another device wrote is folded in by the next commit.
            auto g = commit::lock(cell->mutex);
            tree::Tree& t = cell->tree;
            const bool behind = changes && *changes != t.applied;
            if (behind && !t.first_change) t.touch();
            idle = invals.empty() && made.size() == spares.size() && !behind && t.invals.empty() &&
                   t.journal_synced >= t.journal_written;
        }
        // Nothing passed on, made, flushed or behind in a whole look: no
        // tick until something gives the watcher work.
        if (!idle) continue;
        const auto rung = rest();
        if (!rung) return;
        // Work that rang has its first tick a tick later, with what came
        // beside it; the backstop looks at once, a wake-up rather than two.
        next = Clock::now() + (*rung ? fs_fuse_view::WATCH_TICK : Clock::duration::zero());
        looked = {};
    }
}

// Saves now; only what the commit could not save is then flushed to disk
// in its staging file and noted in the journal, so that a large file saved
// by the commit is not written to disk twice over.
std::expected<std::uint64_t, Error> View::flush() {
    auto done = commit::commit(*hub, *cell, files_id);
    {
        auto g = commit::lock(cell->mutex);
        // The tree goes on: its staging files go once saved.
        if (auto j = cell->tree.journal_all_dirty(false); !j) {
            return std::unexpected(Error::io("cannot flush the files written into " + point.string(), j.error()));
        }
    }
    if (!done) return std::unexpected(done.error());
    return static_cast<std::uint64_t>(*done);
}

void View::stop_loop() {
    if (!se_) return;
    if (mounted_) {
        fuse_session_exit(se_);
        fuse_session_unmount(se_);
    }
    if (loop_.joinable()) {
        const auto ended = [&] {
            const auto until = std::chrono::steady_clock::now() + fs_fuse_view::LOOP_END_WAIT;
            while (!ended_.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return ended_.load();
        };
        if (!ended() && device_ != 0) {
            // Someone still holds the folder open: end the connection.
            std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(minor(device_)) + "/abort");
            abort << "1";
        }
        if (ended()) {
            loop_.join();
        } else {
            fs_fuse_view::log().error("the FUSE loop of {} does not end; leaving it", point.string());
            loop_.detach();
            se_ = nullptr;  // still in use by the loop
            return;
        }
    }
    fuse_session_destroy(se_);
    se_ = nullptr;
}

View::~View() {
    listen_.abort();
    {
        auto g = commit::lock(cell->mutex);
        stop_watch_.store(true);
        bell_->stop = true;
    }
    bell_->wake.notify_all();
    if (watcher_.joinable()) watcher_.join();
    commit::stop_committer(*cell, *stop_commit_);
    if (committer_.joinable()) committer_.join();
    if (ahead_.joinable()) ahead_.join();
    stop_loop();
    // Nothing changes the tree any more: save what can be saved now, and
    // note every file still unsaved so that the next mount finds it.
    bool pending = false;
    {
        auto g = commit::lock(cell->mutex);
        pending = cell->tree.has_committable();
    }
    if (pending) {
        if (auto done = commit::commit(*hub, *cell, files_id); !done) {
            fs_fuse_view::log().warn("cannot save changes before unmounting: {}", done.error().message());
        }
    }
    cell->ahead.clear();
    auto g = commit::lock(cell->mutex);
    if (auto j = cell->tree.journal_all_dirty(); !j) {
        fs_fuse_view::log().error("cannot note the unsaved files of {}: {}", point.string(), j.error().message());
    }
}

std::expected<daemon::Mounted, Error> mount(const std::filesystem::path& point, std::shared_ptr<daemon::Daemon> hub,
                                            const std::array<std::uint8_t, 32>& files_id) {
    if (!hub->net || !hub->net->objects) return std::unexpected(Error("the object store is not open"));
    if (auto cleared = clear_stale(point); !cleared) return std::unexpected(cleared.error());
    if (auto ready = prepare_folder(point); !ready) return std::unexpected(ready.error());
    auto built_tree = fs_fuse_view::build(*hub, files_id);
    if (!built_tree) return std::unexpected(built_tree.error());
    auto cell = std::make_shared<commit::TreeCell>(std::move(*built_tree));
    auto& store = *hub->net->objects;
    auto view = std::make_shared<View>(std::move(hub), files_id, std::move(cell), store, point);
    if (auto started = view->start(); !started) return std::unexpected(started.error());
    fs_fuse_view::log().info("your files are shown at {}", point.string());
    return daemon::Mounted{point, std::move(view)};
}

}  // namespace velkarond::fs::fuse

#else

namespace velkarond::fs::fuse {

bool built() { return false; }

std::expected<daemon::Mounted, Error> mount(const std::filesystem::path&, std::shared_ptr<daemon::Daemon>,
                                            const std::array<std::uint8_t, 32>&) {
    return std::unexpected(Error("this build cannot show your files as a folder"));
}

}  // namespace velkarond::fs::fuse

#endif
