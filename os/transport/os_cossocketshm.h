// The shared-memory side of COsSocket (socket types 3 to 5): one ring per
// direction (COsRingBuffer) with its three named events. The caller holds
// m_mutexUse as for the TCP side and has checked the type.
#pragma once

#include "os_cossocketimpl.h"

class COsThread;
class COsSync;

// Creating end: makes the ring(s) and their events. The host text is a
// folder (null or "0": the "socket" folder of the log directory); the port
// text a ring file name (type 5: "read path;write path"), else generated.
EOSSTS OsSocketShmCreate(COsSocketImpl* a_pimpl, const char* a_szHost, const char* a_szPort,
                         eossockettype a_eossockettype, const char* a_szName);
// Removes the ring files in the folder whose creating process has ended
// (files of the current user only, links never followed): the count.
int OsSocketShmSweepStale(const char* a_szFolder);
// Connecting end: the port text holds the creator's ring path(s) as its
// GetName reports them; a non-zero process id is watched in every wait.
EOSSTS OsSocketShmConnect(COsSocketImpl* a_pimpl, const char* a_szPort, uint64_t a_u64ProcessId);
// Creating end: waits for the connecting end, then watches its process.
EOSSTS OsSocketShmAccept(COsSocketImpl* a_pimpl, int32_t a_i32TimeoutMs, COsThread* a_posthread);
// 0 with the bytes of one record (or part of it), 1, 3, 5, 8.
EOSSTS OsSocketShmRead(COsSocketImpl* a_pimpl, void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received,
                       int32_t a_i32TimeoutMs);
// ReadString of types 3 and 5: the buffer zero-filled, then what the current
// record holds, at most the size less one byte (the text stays terminated);
// 0, 12 when nothing came within the time-out (0: nothing there now), 1, 3, 8.
EOSSTS OsSocketShmReadString(COsSocketImpl* a_pimpl, char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received,
                             int32_t a_i32TimeoutMs);
// 0 once every byte is in the ring, 1, 3, 8.
EOSSTS OsSocketShmWrite(COsSocketImpl* a_pimpl, const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written);
// Sets the cancel events of both rings (any thread).
void OsSocketShmCancel(COsSocketImpl* a_pimpl);
// Releases the rings and their events (m_mutexUse held exclusively).
void OsSocketShmClose(COsSocketImpl* a_pimpl);
