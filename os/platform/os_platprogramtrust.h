// Whether a program file may be started on behalf of what other users wrote
// (a path read from a file in an open folder): only when no ordinary user
// can have put it there or can change it.
#pragma once

#include <string>

// True when the path is absolute and names an existing regular, executable
// file which, like every folder passed through while resolving the path
// (also the folders holding each link of a chain), belongs to root or to this
// process's user and is writable by no other user: not through the mode
// (group write only for group root), and not through an access-control list
// entry (a named user other than root or this process's user, a named group
// other than root, or the owning group when it is not root, each as far as
// the list's mask lets write through). False with the reason in a_pstrWhy
// otherwise.
bool OsPlatProgramIsTrusted(const char* a_szPath, std::string* a_pstrWhy);
