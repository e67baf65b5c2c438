// Whether usbscan device files are opened session-aware. Only a service
// (session 0) on a server release from version code 15 on does so, unless
// the configuration forces the choice. Decided once per process.
#include "os_cosusb.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_platidentity.h"

#include <atomic>

namespace
{
std::atomic<int32_t> s_lFileFlagSessionAware{0};

constexpr uint32_t OS_CFGKEY_FORCEFILEFLAGSESSIONAWARE = 101;

int32_t Decide()
{
    long lForced = g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEFILEFLAGSESSIONAWARE) : 0;
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> FileFlagSessionAware...%d (const.ini)", static_cast<int>(lForced));
    if (lForced == 1)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> FileFlagSessionAware forced off...");
        return 1;
    }
    if (lForced == 2)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> FileFlagSessionAware forced on...");
        return 2;
    }
    int32_t i32Version = g_poscfg ? g_poscfg->InfoGetLong(8, 0, false) : OsPlatIdentityGet().u32VersionCode;
    if (i32Version < 15 || !OsUsbIsServerProduct() || OsPlatIdentityGet().u32SessionId != 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> FileFlagSessionAware forced off...");
        return 1;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> FileFlagSessionAware turned on...");
    return 2;
}
} // namespace

bool OsUsbIsServerProduct()
{
    return OsPlatIdentityGet().u32ProductType != OS_PLAT_PRODUCT_WORKSTATION;
}

int32_t OsUsbFileFlagSessionAware()
{
    int32_t i32 = s_lFileFlagSessionAware.load(std::memory_order_acquire);
    if (i32)
    {
        return i32;
    }
    // Two first calls at once compute the same answer from the same inputs;
    // the first one stored is kept.
    int32_t i32Expected = 0;
    i32 = Decide();
    if (!s_lFileFlagSessionAware.compare_exchange_strong(i32Expected, i32, std::memory_order_acq_rel))
    {
        return i32Expected;
    }
    return i32;
}

void OsUsbFileFlagSessionAwareResetForTest()
{
    s_lFileFlagSessionAware.store(0, std::memory_order_release);
}
