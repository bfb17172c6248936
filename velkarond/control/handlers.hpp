#pragma once
// Every request group's handlers, so the answering table sees each
// specialisation before it takes a routine's address. One line a group.

#include "velkarond/control/handler.hpp"
#include "velkarond/control/hello.hpp"
#include "velkarond/control/environment_requests.hpp"
#include "velkarond/control/session_handlers.hpp"
#include "velkarond/inspect/handlers.hpp"
#include "velkarond/control/clipboard.hpp"
#include "velkarond/control/bluetooth.hpp"
#include "velkarond/control/pairing.hpp"
#include "velkarond/control/files_requests.hpp"
#include "velkarond/control/host_handlers.hpp"
#include "velkarond/control/device_removal.hpp"
#include "velkarond/control/hub_requests.hpp"
#include "velkarond/control/speedtest_request.hpp"
#include "velkarond/control/contact_status.hpp"
#include "velkarond/control/app_handlers.hpp"
#include "velkarond/control/guardian_handlers.hpp"
#include "velkarond/control/recovery_handlers.hpp"
#include "velkarond/control/contact_handlers.hpp"
#include "velkarond/control/conversation_handlers.hpp"
#include "velkarond/control/call_handlers.hpp"
