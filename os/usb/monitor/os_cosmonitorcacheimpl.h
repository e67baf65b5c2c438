// What the files of the button-monitoring cache share: the task texts sent
// to a family's library and the path of a family's ".buttons" file.
#pragma once

#include <cstddef>
#include <string>

// Attempts and delay of opening and user requests, and of the closing ones.
constexpr unsigned OS_MONITORCACHE_OPENATTEMPTS = 5;
constexpr unsigned OS_MONITORCACHE_OPENDELAYMS = 1000;
constexpr size_t OS_MONITORCACHE_CLOSETASKSIZE = 1024;

// A <button> definition, and its <program>, as far as they are read.
constexpr size_t OS_MONITORCACHE_BUTTONSIZE = 2048;
constexpr size_t OS_MONITORCACHE_PROGRAMSIZE = 512;
// Lock time-out of the ".buttons" file.
constexpr int OS_MONITORCACHE_BUTTONSLOCKMS = 10000;

// The head of every task: bytes and id are filled in when it is sent.
constexpr const char* OS_MONITORCACHE_TASKHEAD = "<task bytes='00000000000000000000' id='00000000000000000000' "
                                                 "reply='00000000000000000000'>\n";

// A task of one request element holding the body ("" for none): false
// (logged, the output empty) when it does not fit.
bool OsMonitorTaskFormat(char* a_szOut, size_t a_sizetOut, const char* a_szRequest, const std::string& a_strBody);

// "<family>.buttons" in the service's "filters" folder under
// RootCommonDirectory: false (the output empty) when the family is not one
// plain name or the path does not fit.
bool OsMonitorButtonsPath(char* a_szOut, size_t a_sizetOut, const char* a_szFamily);
