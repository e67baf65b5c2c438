// The process environment behind one lock. glibc's setenv is not safe against
// getenv on another thread, so every read and write of the environment in the
// services goes through these calls, which copy values out under the lock.
#pragma once

#include <string>
#include <utility>
#include <vector>

// True when the variable exists; its value is copied into a_pstrValue (may be null).
bool OsPlatEnvGet(const char* a_szName, std::string* a_pstrValue);

// Sets the variable; a null value removes it. False on a bad name or failure.
bool OsPlatEnvSet(const char* a_szName, const char* a_szValue);

// Removes the variable (true when it is gone afterwards).
bool OsPlatEnvUnset(const char* a_szName);

// A snapshot of the whole environment as (name, value) pairs, in environ order.
std::vector<std::pair<std::string, std::string>> OsPlatEnvList();

// A copy of the environment as "NAME=value" texts, for starting a child process.
std::vector<std::string> OsPlatEnvBlock();
