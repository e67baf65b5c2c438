// The run's log folder, pinned by its descriptor (os_cosfilepin.cpp).
#pragma once

#include "os_types.h"

// Creates the folder and, when it belongs to this process's user, pins it:
// from then on every walk to it or below starts at the descriptor taken right
// after making it, never at its path. The result of OsFileCreateDirectory,
// or 258 for a folder of another user (not pinned, logged). A second pin
// replaces the first.
EOSSTS OsFileCreateDirectoryPinned(const char* a_szPath);
// Releases the pinned folder; with the flag it is removed when empty, and
// only while its name still names it.
void OsFileUnpinDirectory(bool a_blRemove);
// For the walk: a new descriptor of the pinned folder when the absolute path
// is it or lies below it, *a_pszRest pointing at the rest of the path; -1
// otherwise.
int OsFilePinnedFolder(const char* a_szAbsolute, const char** a_pszRest);
// True when the absolute path is the pinned folder or lies below it (its
// walk starts at the descriptor).
bool OsFileBelowPinned(const char* a_szAbsolute);
// Opens "<pinned folder>/<name>" relative to the pinned descriptor (mode 0666
// when creating): false when the path is not an entry of the pinned folder,
// else true with the descriptor or -1 (errno) in *a_piFd.
bool OsFileOpenPinned(const char* a_szAbsolute, int a_iFlags, int* a_piFd);
