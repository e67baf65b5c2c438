// Access-control lists for tests: puts a list, in the short text form of
// setfacl ("u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx"), on a file or folder.
#pragma once

#include <string>

// True when the list was put on the path (named users and groups may be
// given by number, so no user database is asked).
bool TqvSetAcl(const std::string& a_strPath, const char* a_szText);
