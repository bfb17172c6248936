#pragma once
// Groups: group spaces with members, roles and a conversation.

#include "velkarond/groups/calls.hpp"
#include "velkarond/groups/conversation.hpp"
#include "velkarond/groups/handing_on.hpp"
#include "velkarond/groups/joining.hpp"
#include "velkarond/groups/making.hpp"
#include "velkarond/groups/members.hpp"
#include "velkarond/groups/moves.hpp"
#include "velkarond/groups/reach.hpp"
#include "velkarond/groups/reach_settings.hpp"
#include "velkarond/groups/refs.hpp"
#include "velkarond/groups/task.hpp"
#include "velkarond/groups/views.hpp"
