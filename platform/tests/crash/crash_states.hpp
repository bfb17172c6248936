#pragma once
// Crash states and injected failures on the FileOps seam, for tests of
// anything that saves: run a scenario on a RecordingOps, then start the
// component again on every state a power cut could have left, and run it
// again with each of its calls failing in turn.
//
//   RecordingOps ops(dir);                       // records every call under dir
//   run_scenario(ops, dir);                      // the component, on `ops`
//   for (const CrashState& state : ops.crash_states()) {
//       ScratchDir fresh;
//       ASSERT_TRUE(materialise(state, fresh.path()));
//       check_invariants(fresh.path(), state.describe());  // start it there
//   }
//   for (const Fault& fault : every_fault(ops, {Call::Write, Call::Fsync})) {
//       ScratchDir again;
//       RecordingOps failing(again.path());
//       failing.fail(fault);                     // the Nth such call fails
//       run_scenario(failing, again.path());     // and its error is reported
//   }
//
// A state is cut where an fsync began and at the end of the run. At each cut:
// what was synced; every folder's names made since (no unsynced bytes); every
// file's unsynced bytes (no unsynced names); both; and a few of each: one
// file's unsynced bytes torn at half with all else written, one folder's
// names alone with all bytes written, and where asked, one file's unsynced
// bytes held back whole with all else written. States alike are given once, at the
// last cut they appear at (where the most was promised), in the order of the
// run. A file's fsync keeps its bytes, not its name: the name is
// its folder's (POSIX, and ext4 without the rename and create rules).

#include <string>
#include <vector>

#include "platform/file_ops.hpp"
#include "platform/tests/crash/model.hpp"
#include "platform/tests/crash/recording_ops.hpp"

namespace velkaron_platform::crash {

struct CrashOptions {
    // Cut before every call rather than only where an fsync began.
    bool every_call = false;
    // How many files to tear and folders to take alone at one cut, spread
    // over those with unsynced changes.
    std::size_t most_torn = 4;
    std::size_t most_folders = 4;
    // How many files to hold back whole at one cut: none of their unsynced
    // bytes written while every other file's are, as the kernel's
    // write-back, which keeps no order between files, may leave them.
    std::size_t most_held = 0;
    // No cut before this many calls: a test that looks only from a point
    // on (the answer of a sync, say) skips the states before it.
    std::size_t from = 0;
};

struct CrashState {
    struct Entry {
        bool dir = false;
        // Two names of one file: materialised as hard links.
        Inode inode = ROOT;
        std::shared_ptr<const Bytes> bytes;
    };
    // How many recorded calls came before the cut.
    std::size_t at = 0;
    // Which of the cut's states: "synced", "names", "bytes", "all",
    // "torn <path>", "folder <path>".
    std::string label;
    // Every folder and file, relative, parents before what they hold.
    std::map<Path, Entry> entries;

    std::string describe() const;
    // A file's bytes; none for a folder or a missing name.
    std::optional<Bytes> file(const Path& relative) const;
    bool exists(const Path& relative) const { return entries.contains(relative); }
};

std::vector<CrashState> crash_states(std::span<const Event> events, const CrashOptions& options = {});

// Makes the state under `into` (made when missing) through `ops`: a real
// folder with the system's ops, or an in-memory FileOps. `flush`: each file
// and folder is fsynced, for a seam that keeps only what was.
file_ops::Result<void> materialise(const CrashState& state, const Path& into,
                                   file_ops::FileOps& ops = file_ops::system_ops(), bool flush = false);

}  // namespace velkaron_platform::crash
