// The device lock's guard: a mutex that knows its owner.
#include "os_cosusbimpllock.h"

#include "os_coslog.h"

bool COsUsbLockMutex::Enter()
{
    if (HeldByThisThread())
    {
        return false;
    }
    m_mutex.lock();
    m_idOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void COsUsbLockMutex::Leave()
{
    m_idOwner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
}

bool COsUsbLockMutex::HeldByThisThread() const
{
    // Only this thread stores its own id, so the answer about this thread is
    // exact whatever other threads do meanwhile.
    return m_idOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

COsUsbLockHold::COsUsbLockHold(COsUsbLockMutex* a_posusblockmutex, uint8_t a_blCallerHolds, const char* a_szTag)
    : m_posusblockmutex(a_posusblockmutex), m_blTaken(false)
{
    if (m_posusblockmutex->HeldByThisThread())
    {
        if (!a_blCallerHolds)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> %s: device lock re-entered by the thread that holds it, going on...",
                   a_szTag ? a_szTag : "");
        }
        return;
    }
    m_blTaken = m_posusblockmutex->Enter();
}

COsUsbLockHold::~COsUsbLockHold()
{
    if (m_blTaken)
    {
        m_posusblockmutex->Leave();
    }
}
