// The gate between a device object's operations and its rebuild
// (os_cosusbrebuildgate.h).
#include "os_cosusbrebuildgate.h"

#include <chrono>

// Counts running operations and shuts new ones out during a rebuild. Each Enter that returned true
// needs one Leave, and each RebuildBegin that returned true needs a RebuildEnd.
bool COsUsbRebuildGate::Enter()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_blRebuild)
    {
        return false;
    }
    ++m_i32Passes;
    return true;
}

void COsUsbRebuildGate::Leave()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_i32Passes;
    }
    m_cond.notify_all();
}

bool COsUsbRebuildGate::RebuildBegin(uint32_t a_u32WaitMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Raised before the wait, so new operations cannot keep the count above zero.
    m_blRebuild = true;
    if (!m_cond.wait_for(lock, std::chrono::milliseconds(a_u32WaitMs), [this] { return m_i32Passes == 0; }))
    {
        // On a time-out operations are admitted again.
        m_blRebuild = false;
        return false;
    }
    return true;
}

void COsUsbRebuildGate::RebuildEnd()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blRebuild = false;
}

bool COsUsbRebuildGate::Rebuilding()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blRebuild;
}
