// Anonymous shared sections and their hand-over between processes. Windows
// backs such memory with the page file and passes the section handle to
// another process by duplication; here a section is a memfd of the creating
// process, and another process takes its own descriptor of it through the
// creator's pidfd (pidfd_getfd), or /proc/<pid>/fd/<n> where that is refused.
//
// The creator's pid and descriptor number travel in a file that other users
// may write, so the opener names the owner it expects: a process of another
// owner is refused, and so is a descriptor that is not a section. A section
// that could still be shrunk is refused too: its holder could cut it under
// the opener's view, which then faults (SIGBUS) on the next touch.
#pragma once

#include <sys/types.h>

#include <cstdint>

// A new section of the size (a memfd, close-on-exec, zero-filled, sealed
// against shrinking): its descriptor, or -1 with the last error set.
int OsPlatSectionCreate(const char* a_szName, uint64_t a_u64Size);

// Why taking another process's section failed.
enum eosplatsectionopen : int
{
    OS_PLATSECTION_OPENED = 0,
    OS_PLATSECTION_NOPROCESS = 1,  // no such process (or it ended meanwhile)
    OS_PLATSECTION_OWNER = 2,      // the process belongs to another user
    OS_PLATSECTION_DESCRIPTOR = 3, // the descriptor cannot be taken
    OS_PLATSECTION_NOTSECTION = 4, // the descriptor is not a section
    OS_PLATSECTION_UNSEALED = 5,   // the section is not sealed against shrinking
};

// Takes this process's own descriptor of descriptor a_iFd of process a_pid,
// whose effective owner must be a_uidOwner. The descriptor (close-on-exec),
// or -1 with the reason.
int OsPlatSectionOpenFromProcess(pid_t a_pid, int a_iFd, uid_t a_uidOwner, bool a_blWritable,
                                 eosplatsectionopen* a_peosplatsectionopen);

// True when the descriptor is a section made by OsPlatSectionCreate (in any process).
bool OsPlatSectionIs(int a_iFd);
