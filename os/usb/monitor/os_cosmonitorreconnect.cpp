// The reconnection thread of a cache ("reconnectionthread"): it opens
// button monitoring, retries a failed opening after a delay up to a limit,
// and after a success sleeps until the library reports the device off-line
// (or a stop wakes it); every wake-up closes monitoring before reopening.
//
// The thread waits on its own wake event only, so a stop (command 2 plus
// the event) ends every wait at once. Its waits come from configuration
// items read at each use: ForceNetInitializeButtonChangingWires before the
// first opening, ForceNetInitializeButtonMonitoringDelay before each retry
// and reopening, ForceNetInitializeButtonMonitoringRetries as the number of
// retries after consecutive failures.
#include "os_cosmonitorcache.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_costhread.h"

#include <new>
#include <thread>

namespace
{
constexpr uint32_t OS_CFGKEY_FORCERECONNECTIONSTART = 154;
constexpr uint32_t OS_CFGKEY_BUTTONMONITORINGDELAY = 201;
constexpr uint32_t OS_CFGKEY_BUTTONMONITORINGRETRIES = 202;
constexpr uint32_t OS_CFGKEY_BUTTONCHANGINGWIRES = 203;

long Item(uint32_t a_u32Key)
{
    return g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, a_u32Key) : 0;
}

uint32_t ItemMs(uint32_t a_u32Key)
{
    long l = Item(a_u32Key);
    return l > 0 ? static_cast<uint32_t>(l) : 0;
}

bool Running(COsThread* a_posthread)
{
    return a_posthread->GetCommand() == OS_THREADCOMMAND_RUN;
}
} // namespace

void COsMonitorCache::ReconnectionStart()
{
    std::lock_guard<std::mutex> lock(m_mutexReconnect);
    if (HasReconnectionThread() || Item(OS_CFGKEY_FORCERECONNECTIONSTART) == 0)
    {
        return;
    }
    COsThread* posthread = new (std::nothrow) COsThread;
    if (!posthread)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        return;
    }
    m_u8ThreadStarted = 0;
    {
        // Recorded before it starts, so that a connection change reaches it.
        std::lock_guard<std::mutex> lockThread(m_mutexThread);
        m_posthreadReconnect = posthread;
    }
    if (posthread->Start("reconnectionthread", &COsMonitorCache::ReconnectionThreadProc, this) != OS_STS_SUCCESS)
    {
        // Not kept: a later start must be able to try again.
        OS_LOG(OS_LOG_ERROR, "Start failed...");
        {
            std::lock_guard<std::mutex> lockThread(m_mutexThread);
            m_posthreadReconnect = nullptr;
        }
        delete posthread;
        return;
    }
    while (!m_u8ThreadStarted && posthread->IsAlive() == 2)
    {
        std::this_thread::yield();
    }
}

bool COsMonitorCache::ReconnectionStop()
{
    std::lock_guard<std::mutex> lock(m_mutexReconnect);
    COsThread* posthread = nullptr;
    {
        std::lock_guard<std::mutex> lockThread(m_mutexThread);
        posthread = m_posthreadReconnect;
        m_posthreadReconnect = nullptr;
    }
    if (!posthread)
    {
        return false;
    }
    posthread->Stop(false, OS_MONITORCACHE_STOPMS);
    if (posthread->IsAlive() == 2)
    {
        // Never killed: it is left to end by itself, and the cache it works
        // on must then stay in memory.
        OS_LOG(OS_LOG_ERROR, "event>>> COsMonitorCache::ReconnectionStop: thread did not stop, left running...");
        m_blThreadDetached = true;
    }
    delete posthread;
    return true;
}

int32_t COsMonitorCache::ReconnectionThreadProc(COsThread* a_posthread)
{
    if (!a_posthread)
    {
        OS_LOG(OS_LOG_ERROR, "a_pvArg is NULL...");
        return 1;
    }
    auto posmonitorcache = static_cast<COsMonitorCache*>(a_posthread->GetArg());
    if (!posmonitorcache)
    {
        OS_LOG(OS_LOG_ERROR, "Thread arg is NULL...");
        return 1;
    }
    posmonitorcache->ReconnectionThread(a_posthread);
    // Returning ends the thread as COsThread::Exit would, with the stack unwound.
    return 0;
}

void COsMonitorCache::ReconnectionThread(COsThread* a_posthread)
{
    long lFailures = 0;
    uint32_t u32Wait = 0;
    while (Running(a_posthread))
    {
        if (u32Wait != 0)
        {
            a_posthread->WaitEvent(u32Wait, __FILE_NAME__, __LINE__);
            OS_LOG(OS_LOG_DEBUG, "event>>> ReconnectionThread waking up...");
            CleanupButtonMonitoring(true, nullptr);
            if (!Running(a_posthread))
            {
                break;
            }
            uint32_t u32Delay = ItemMs(OS_CFGKEY_BUTTONMONITORINGDELAY);
            if (u32Delay)
            {
                a_posthread->WaitEvent(u32Delay, __FILE_NAME__, __LINE__);
            }
            if (!Running(a_posthread))
            {
                break;
            }
        }
        if (!m_u8ThreadStarted)
        {
            m_u8ThreadStarted = 1;
            uint32_t u32ChangingWires = ItemMs(OS_CFGKEY_BUTTONCHANGINGWIRES);
            if (u32ChangingWires)
            {
                a_posthread->WaitEvent(u32ChangingWires, __FILE_NAME__, __LINE__);
            }
            if (!Running(a_posthread))
            {
                break;
            }
        }
        if (InitializeButtonMonitoring())
        {
            lFailures = 0;
            u32Wait = OS_THREAD_INFINITE;
            continue;
        }
        ++lFailures;
        if (lFailures <= Item(OS_CFGKEY_BUTTONMONITORINGRETRIES))
        {
            OS_LOG(OS_LOG_ERROR, "event>>> COsMonitorCache::ReconnectionThread: failed on InitializeButtonMonitoring, "
                                 "we'll try again soon...");
            // A retry always waits a little, even with no delay configured.
            u32Wait = ItemMs(OS_CFGKEY_BUTTONMONITORINGDELAY);
            u32Wait = u32Wait ? u32Wait : 1;
        }
        else
        {
            OS_LOG(OS_LOG_ERROR, "event>>> COsMonitorCache::ReconnectionThread: failed on InitializeButtonMonitoring, "
                                 "we hit our retry limit...");
            u32Wait = OS_THREAD_INFINITE;
        }
    }
}
