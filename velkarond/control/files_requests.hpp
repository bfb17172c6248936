#pragma once
// The handlers of the folder view's requests: files, mkdir, move, remove,
// copy, put, save, write, share, history, restore, deleted and undelete;
// and of the storage clean-up: keep-old, free-space, space-usage and
// history-empty.

#include "velkarond/control/handler.hpp"

namespace velkarond::control::typed {

// The listing of request 120, paged.
Answer files(velkaron_interface::table::FilesArgs args, const Hub& hub);

#define VELKARON_FILES_HANDLER(Args)                         \
    template <>                                              \
    struct Handler<velkaron_interface::table::Args> {        \
        static Answer answer(velkaron_interface::table::Args, const Hub&); \
    };
VELKARON_FILES_HANDLER(FilesArgs)
VELKARON_FILES_HANDLER(MkdirArgs)
VELKARON_FILES_HANDLER(MoveArgs)
VELKARON_FILES_HANDLER(RemoveArgs)
VELKARON_FILES_HANDLER(CopyArgs)
VELKARON_FILES_HANDLER(PutArgs)
VELKARON_FILES_HANDLER(SaveArgs)
VELKARON_FILES_HANDLER(WriteArgs)
VELKARON_FILES_HANDLER(ShareArgs)
VELKARON_FILES_HANDLER(HistoryArgs)
VELKARON_FILES_HANDLER(RestoreArgs)
VELKARON_FILES_HANDLER(DeletedArgs)
VELKARON_FILES_HANDLER(UndeleteArgs)
VELKARON_FILES_HANDLER(KeepOldArgs)
VELKARON_FILES_HANDLER(FreeSpaceArgs)
VELKARON_FILES_HANDLER(SpaceUsageArgs)
VELKARON_FILES_HANDLER(HistoryEmptyArgs)
#undef VELKARON_FILES_HANDLER

}  // namespace velkarond::control::typed
