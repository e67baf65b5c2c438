// Runs a piece of a test as another user: the way tests plant files and links
// in open folders as an unprivileged local user would. Needs root; tests that
// use it skip with a message otherwise.
#pragma once

#include "tqv_testenv.h"

#include <sys/types.h>

#include <functional>
#include <string>

// The unprivileged user that plants things in the tests ("nobody").
constexpr uid_t TQV_UID_NOBODY = 65534;

// Runs the function in a forked child under the user (group of the same
// number) and umask; answers the function's result, 100 when the user could
// not be taken, -1 when the child did not exit normally.
int TqvRunAs(uid_t a_uid, mode_t a_modeUmask, const std::function<int()>& a_fn);

// A scratch tree as the open folders look, for a folder another user swaps
// for a link: "open" is writable by every user (as the company folder),
// "theirs" is a folder of the unprivileged user that the link points at.
class TqvSwapTree
{
public:
    TqvSwapTree();
    const std::string& Open() const { return m_strOpen; }
    const std::string& Theirs() const { return m_strTheirs; }
    std::string Join(const std::string& a_strName) const { return m_tempdir.Join(a_strName); }
    // The unprivileged user puts a link to "theirs" at the name below "open"
    // (what was there removed first): true when it is there.
    bool SwapForLink(const std::string& a_strName) const;

private:
    TqvTempDir m_tempdir;
    std::string m_strOpen;
    std::string m_strTheirs;
    bool m_blReady = false;
};
