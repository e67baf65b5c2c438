// The scanner service's online marker: the file "online" in its lists folder,
// held open with a lock on its first byte while the service monitors. A lock
// dies with its process, so a marker left by a crash does not count.
#pragma once

#include "os_types.h"

#include <cstdint>

class COsFile;

// Modes of the device monitor that owns the marker object.
enum eosmonitormode : int32_t
{
    OS_MONITORMODE_CLIENTFILTER = 1,   // client with a fixed filter
    OS_MONITORMODE_SERVICE = 2,        // the scanner service
    OS_MONITORMODE_CLIENTCALLBACK = 3, // client with an event callback
    OS_MONITORMODE_CLIENT = 4,         // client without callback
};

class COsMonitorOnline
{
public:
    // A mode outside 1..4 is logged and taken as 3 without a file object
    // (always offline).
    explicit COsMonitorOnline(int32_t a_eosmonitormode);
    ~COsMonitorOnline();
    COsMonitorOnline(const COsMonitorOnline&) = delete;
    COsMonitorOnline& operator=(const COsMonitorOnline&) = delete;

    // The service only: creates the marker and holds its lock (0), else 1.
    EOSSTS SetOnline();
    // The service only: releases and deletes the marker.
    void SetOffline();
    // True while a service holds the marker. Clients try each of three
    // stages (exists, opens, is locked elsewhere) five times, one second
    // apart; the service asks itself.
    bool IsOnline();

    int32_t m_eosmonitormode;
    bool m_blServiceProcess;
    char m_szPath[512];
    COsFile* m_posfile;
};
