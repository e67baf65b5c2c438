// Runs a piece of a test as another user: the way tests plant files and links
// in open folders as an unprivileged local user would. Needs root; tests that
// use it skip with a message otherwise.
#pragma once

#include <sys/types.h>

#include <functional>

// The unprivileged user that plants things in the tests ("nobody").
constexpr uid_t TQV_UID_NOBODY = 65534;

// Runs the function in a forked child under the user (group of the same
// number) and umask; answers the function's result, 100 when the user could
// not be taken, -1 when the child did not exit normally.
int TqvRunAs(uid_t a_uid, mode_t a_modeUmask, const std::function<int()>& a_fn);
