#pragma once
// The application interface: programs on this device reach their own
// approved spaces through a second local endpoint.

#include "velkarond/apps/approvals.hpp"
#include "velkarond/apps/endpoint.hpp"
#include "velkarond/apps/handles.hpp"
#include "velkarond/apps/offers.hpp"
#include "velkarond/apps/questions.hpp"
#include "velkarond/apps/requests.hpp"
#include "velkarond/apps/state.hpp"
