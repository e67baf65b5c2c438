// Outcomes of the USB layer as the driver's error numbers, and the test
// seam that makes issues fail (see os_platusberror.h).
#include "os_platusberror.h"

#include "os_platerror.h"

#include <atomic>
#include <map>
#include <mutex>

namespace
{
// Injected failures by pipe: {error, issues still to fail}. The flag lets
// the issue path skip the lock while no test injects anything.
std::mutex s_mutexInject;
std::map<int32_t, std::pair<uint32_t, uint32_t>> s_mapInject;
std::atomic<bool> s_blInjecting{false};
} // namespace

uint32_t OsPlatUsbErrorFromOutcome(eosplatusb a_eosplatusb)
{
    switch (a_eosplatusb)
    {
        case OS_PLATUSB_OK: return OS_PLAT_ERROR_SUCCESS;
        case OS_PLATUSB_TIMEOUT: return OS_PLAT_ERROR_SEM_TIMEOUT;
        case OS_PLATUSB_CANCELLED: return OS_PLAT_ERROR_OPERATION_ABORTED;
        case OS_PLATUSB_STALLED: return OS_PLAT_ERROR_GEN_FAILURE;
        case OS_PLATUSB_GONE: return OS_PLAT_ERROR_DEVICE_NOT_CONNECTED;
        case OS_PLATUSB_BUSY: return OS_PLAT_ERROR_BUSY;
        case OS_PLATUSB_BADPARAM: return OS_PLAT_ERROR_INVALID_PARAMETER;
        case OS_PLATUSB_FAILED: return OS_PLAT_ERROR_GEN_FAILURE;
    }
    return OS_PLAT_ERROR_GEN_FAILURE;
}

void OsPlatUsbErrorInjectForTest(int32_t a_i32Pipe, uint32_t a_u32Error, uint32_t a_u32Count)
{
    std::lock_guard<std::mutex> lock(s_mutexInject);
    if (a_u32Count == 0)
    {
        s_mapInject.erase(a_i32Pipe);
    }
    else
    {
        s_mapInject[a_i32Pipe] = {a_u32Error, a_u32Count};
    }
    s_blInjecting.store(!s_mapInject.empty(), std::memory_order_release);
}

bool OsPlatUsbErrorTakeInjected(int32_t a_i32Pipe, uint32_t* a_pu32Error)
{
    if (!s_blInjecting.load(std::memory_order_acquire))
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(s_mutexInject);
    auto it = s_mapInject.find(a_i32Pipe);
    if (it == s_mapInject.end())
    {
        return false;
    }
    *a_pu32Error = it->second.first;
    if (--it->second.second == 0)
    {
        s_mapInject.erase(it);
    }
    s_blInjecting.store(!s_mapInject.empty(), std::memory_order_release);
    return true;
}

void OsPlatUsbErrorInjectClearForTest()
{
    std::lock_guard<std::mutex> lock(s_mutexInject);
    s_mapInject.clear();
    s_blInjecting.store(false, std::memory_order_release);
}
