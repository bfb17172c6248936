// The folder view's requests as the control server answers them on a hub
// without an identity: each names the argument it misses, in field order,
// and what needs the files space says it is not here yet.

#include "velkarond/tests/control_hub.hpp"

namespace {

namespace control_files {

using ControlFiles = ControlHub;

TEST_F(ControlFiles, MissingArgumentsAndNoFilesYet) {
    auto c = client();
    const Replied no_files{1, "your files are not here yet"};
    EXPECT_EQ(no_files, ask(c, request<table::FilesArgs>()));
    EXPECT_EQ((Replied{1, "missing argument path"}), ask(c, request<table::MkdirArgs>()));
    EXPECT_EQ((Replied{1, "missing argument path"}), ask(c, request<table::RemoveArgs>()));
    EXPECT_EQ((Replied{1, "missing argument from"}), ask(c, request<table::MoveArgs>()));
    table::MoveArgs move;
    move.from = "a";
    EXPECT_EQ((Replied{1, "missing argument to"}), ask(c, request(move)));
    EXPECT_EQ((Replied{1, "missing argument from"}), ask(c, request<table::CopyArgs>()));
    EXPECT_EQ((Replied{1, "missing argument from"}), ask(c, request<table::PutArgs>()));
    table::WriteArgs write;
    write.from = "/nonexistent";
    EXPECT_EQ((Replied{1, "missing argument path"}), ask(c, request(write)));
    EXPECT_EQ((Replied{1, "missing argument path"}), ask(c, request<table::HistoryArgs>()));
    EXPECT_EQ((Replied{1, "missing argument path"}), ask(c, request<table::RestoreArgs>()));
    table::RestoreArgs restore;
    restore.path = "a";
    EXPECT_EQ((Replied{1, "missing --version"}), ask(c, request(restore)));
    EXPECT_EQ((Replied{1, "missing argument path"}), ask(c, request<table::UndeleteArgs>()));
    EXPECT_EQ(no_files, ask(c, request<table::DeletedArgs>()));
    table::MkdirArgs mkdir;
    mkdir.path = "x";
    EXPECT_EQ(no_files, ask(c, request(mkdir)));
}

}  // namespace control_files

}  // namespace
