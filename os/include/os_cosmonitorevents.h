// The events-folder watch of the scanner service: the ".events" files that
// the HTTP channel writes into the lists folder start the program of the
// scanner button pressed (os/usb/monitor/os_cosmonitorevents.cpp).
//
// Use: keep one object for the watch and hand it as the user value of a
// folder watch on the lists folder for "*.events":
//   posfile->MonitorFolder("events", szLists, "*.events", OsMonitorEventsCallback, posmonitorevents);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class COsFile;

class COsMonitorEvents
{
public:
    // Starts the program of every ".events" file of the lists folder written
    // in the last 3 seconds, once per write, when this account wrote the file
    // (owned by it, writable by nobody else) and the family's buttons file in
    // the filters folder names the program; it runs as the session's user
    // with the program as its only argument. The count started.
    int32_t Scan(const char* a_szListsFolder, const char* a_szFiltersFolder);

    std::string m_strListsFolder;   // for OsMonitorEventsCallback
    std::string m_strFiltersFolder;

private:
    struct Seen
    {
        std::string strName;
        int64_t i64Seconds;
        int64_t i64Nanoseconds;
        uint64_t u64Size;
    };
    std::vector<Seen> m_vseen; // writes already handled
};

// The folder-watch callback: scans the folders of the COsMonitorEvents
// object given as the watch's user value. Always 0.
int32_t OsMonitorEventsCallback(COsFile* a_posfile);
