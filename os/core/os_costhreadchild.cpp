// COsThread as the handle of a child process: its Spawn* members forward to
// the child part its implementation holds.
#include "os_costhread.h"

#include "os_coslog.h"
#include "os_costhreadimpl.h"

#include <cstdarg>

// Finds the child part inside the implementation, so the pointer lives only as long as that
// implementation. Start can replace it when an earlier thread was left running, which is why each
// Spawn* member asks again rather than keeping the pointer.
COsThreadSpawn* COsThread::GetSpawn()
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return nullptr;
    }
    return &m_posthreadimpl->m_osthreadspawn;
}

EOSSTS COsThread::Spawn(uint32_t a_u32Flags, const char* a_szProgram, const char* a_szArg0, ...)
{
    COsThreadSpawn* pspawn = GetSpawn();
    if (!pspawn)
    {
        return OS_STS_FAILURE;
    }
    const char* aszArgs[OS_SPAWN_MAXARGS];
    va_list valist;
    // The list begins after a_szArg0, which therefore goes to SpawnV as a parameter of its own.
    va_start(valist, a_szArg0);
    uint32_t u32Args = OsSpawnArgsFromList(valist, aszArgs);
    va_end(valist);
    // aszArgs is on this stack frame, so its pointers can be read only until SpawnV returns.
    return pspawn->SpawnV(a_u32Flags, a_szProgram, a_szArg0, aszArgs, u32Args);
}

EOSSTS COsThread::SpawnReadLine(char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Length, uint32_t a_u32TimeoutMs)
{
    COsThreadSpawn* pspawn = GetSpawn();
    // Without an implementation this fails at once, leaving the buffer and *a_pu32Length
    // unwritten.
    return pspawn ? pspawn->SpawnReadLine(a_szBuffer, a_u32Size, a_pu32Length, a_u32TimeoutMs) : OS_STS_FAILURE;
}

EOSSTS COsThread::SpawnRead(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Count, uint32_t a_u32TimeoutMs)
{
    COsThreadSpawn* pspawn = GetSpawn();
    return pspawn ? pspawn->SpawnRead(a_pvBuffer, a_u32Size, a_pu32Count, a_u32TimeoutMs) : OS_STS_FAILURE;
}

EOSSTS COsThread::SpawnWrite(const void* a_pvBuffer, uint32_t a_u32Size)
{
    COsThreadSpawn* pspawn = GetSpawn();
    return pspawn ? pspawn->SpawnWrite(a_pvBuffer, a_u32Size) : OS_STS_FAILURE;
}

void COsThread::SpawnSignal()
{
    COsThreadSpawn* pspawn = GetSpawn();
    // With no return value, a missing implementation shows only in GetSpawn's log entry.
    if (pspawn)
    {
        pspawn->SpawnSignal();
    }
}

uint64_t COsThread::SpawnGetProcess()
{
    COsThreadSpawn* pspawn = GetSpawn();
    return pspawn ? pspawn->SpawnGetProcess() : 0;
}

bool COsThread::SpawnIsRunning()
{
    COsThreadSpawn* pspawn = GetSpawn();
    // False also covers a missing implementation, so it alone does not prove that a child ended.
    return pspawn && pspawn->SpawnIsRunning();
}

EOSSTS COsThread::SpawnKill(uint32_t a_u32TimeoutMs)
{
    COsThreadSpawn* pspawn = GetSpawn();
    return pspawn ? pspawn->SpawnKill(a_u32TimeoutMs) : OS_STS_FAILURE;
}

EOSSTS COsThread::SpawnWait(uint32_t a_u32TimeoutMs)
{
    COsThreadSpawn* pspawn = GetSpawn();
    return pspawn ? pspawn->SpawnWait(a_u32TimeoutMs) : OS_STS_FAILURE;
}
