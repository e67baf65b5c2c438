// Process-wide queries: is a program or service running, this process's id
// and integrity level, a process's start time, and sleep with a wake timer.
#pragma once

#include "os_types.h"

#include <cstdint>

// Finds running processes by program name (the file name, compared without
// case; a trailing ".exe" is ignored), or with the service flag the process
// of a service (from its pid file "<run>/<service>.pid", $TQV_RUNDIR or /run).
// The ids of the matches go into the array (zeroed first) up to its count;
// with a count of 0 the search stops at the first match.
// 0 found, 1 not found, and 1 with a log line when the list cannot be read.
EOSSTS OsProcessFind(const char* a_szName, uint8_t a_u8Service, uint64_t* a_pu64Pids, uint32_t a_u32Count);

uint64_t OsGetCurrentProcessId();

// 2 low, 4 medium, 6 high or system (from the platform identity); the
// protected-mode levels 1, 3 and 5 do not occur here. Computed once.
int32_t OsGetIntegrityLevel();

// Seconds since 1970 (UTC) when the process started (0: this one); 0 on failure.
int64_t OsGetProcessStartTime(uint64_t a_u64Pid);

// Arms the wake-up a_u32Seconds from now, then suspends (or hibernates, or
// with the hybrid flag shuts down after writing the hibernation image): 0, 1.
EOSSTS OsPowerSuspend(uint8_t a_u8Hibernate, uint32_t a_u32Seconds, uint8_t a_u8Hybrid);
