// Watching one folder for changes of its entries. The watch is an inotify
// descriptor on the folder alone (no subtree: the scans read only the
// folder's own entries, and a subtree watch of a shared root would fire on
// every log line). The descriptor is non-blocking and close-on-exec, and
// poll() reports it readable while events are pending, so it joins an
// OsPlatWaitAny wait beside a stop event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What happened to one entry of the folder, or to the folder itself.
enum : uint32_t
{
    OS_PLATWATCH_ENTRY = 0x1,    // an entry was created, written, renamed, removed or changed its attributes
    OS_PLATWATCH_OVERFLOW = 0x2, // events were lost: anything may have changed
    OS_PLATWATCH_GONE = 0x4,     // the folder was removed, moved or unmounted: the watch has ended
};

struct OsPlatWatchEvent
{
    uint32_t u32What = 0;
    std::string strName; // the entry's name; empty for OVERFLOW and GONE
};

// Starts watching the folder: the descriptor, or -1 with the last error set.
int OsPlatWatchOpen(const char* a_szFolder);

// Takes every event pending on the descriptor without waiting and appends
// them in arrival order. False, with the last error set, when reading failed.
bool OsPlatWatchRead(int a_iFd, std::vector<OsPlatWatchEvent>* a_pvevent);

// Ends the watch (a descriptor of -1 is ignored).
void OsPlatWatchClose(int a_iFd);
