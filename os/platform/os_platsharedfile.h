// A small file mapped into two processes that hand data to each other (the
// alternate data of a paused pipe). The creator makes it afresh with a mode
// that keeps other users out (never following a link, replacing what a
// crashed sender left); the reader opens it only when it is a regular file
// owned by this user or by root and not writable by others, and maps no more
// than the file holds, so a file planted by someone else is refused and a
// short one cannot make the reader fault.
#pragma once

#include <cstddef>
#include <cstdint>

struct OsPlatSharedFile
{
    void* pvView = nullptr;
    size_t sizetSize = 0;
};

// The file is named by a folder descriptor and one component: the caller
// reaches the folder without following a link (it lies in a folder every
// user may write) or passes AT_FDCWD with a path of its own.
// Creates the file with the size and mode (zero-filled) and maps it
// writable: false with the last error set.
bool OsPlatSharedFileCreate(OsPlatSharedFile* a_posplatsharedfile, int a_iFolder, const char* a_szName,
                            size_t a_sizetSize, uint32_t a_u32Mode);
// Maps an existing file read-only after the owner check above; false with
// the last error set (access denied for a refused owner or mode).
bool OsPlatSharedFileOpen(OsPlatSharedFile* a_posplatsharedfile, int a_iFolder, const char* a_szName);
// Unmaps the view; with a name the file is removed from the folder too (the
// creator, when done).
void OsPlatSharedFileClose(OsPlatSharedFile* a_posplatsharedfile, int a_iFolder, const char* a_szRemoveName);
