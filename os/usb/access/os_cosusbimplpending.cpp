// Operations of the device object that other facets build, answered with
// their failure result until those land.
#include "os_cosusbimpl.h"

#include "os_coslog.h"

// stand-in until InvokeCallback lands
EOSSTS COsUsbImpl::InvokeCallback(int32_t, int32_t, OsUsbCallback*)
{
    OS_LOG(OS_LOG_ERROR, "usb>>> InvokeCallback is not available...");
    return OS_STS_FAILURE;
}

// stand-in until OsUsbSetConnection lands
EOSSTS COsUsbImpl::OsUsbSetConnection(int32_t, uint8_t, uint8_t, uint8_t)
{
    OS_LOG(OS_LOG_ERROR, "usb>>> OsUsbSetConnection is not available...");
    return OS_STS_FAILURE;
}

// stand-in until TakeAlternate lands (with remote control's receiving side)
EOSSTS COsUsbImpl::TakeAlternate(int32_t, void*, uint32_t, uint32_t* a_pulReceived, uint32_t* a_pulOffered,
                                 OsUsbCallback*)
{
    OS_LOG(OS_LOG_ERROR, "usb>>> TakeAlternate is not available...");
    *a_pulReceived = 0;
    *a_pulOffered = 0;
    return OS_STS_FAILURE;
}

// stand-in until Rebuild lands (it needs Open)
EOSSTS COsUsbImpl::Rebuild(const OsUsbFind*)
{
    OS_LOG(OS_LOG_ERROR, "usb>>> Rebuild is not available...");
    return OS_STS_FAILURE;
}

// stand-in until OsUsbInterruptThreadFriend lands
int32_t OsUsbInterruptThreadFriend(COsThread*)
{
    OS_LOG(OS_LOG_ERROR, "event>>> OsUsbInterruptThreadFriend is not available...");
    return OS_STS_FAILURE;
}

// stand-in until OsUsbMonitorUsbThreadFriend lands
int32_t OsUsbMonitorUsbThreadFriend(COsThread*)
{
    OS_LOG(OS_LOG_ERROR, "usb>>> OsUsbMonitorUsbThreadFriend is not available...");
    return OS_STS_FAILURE;
}

// stand-in until OsUsbMonitorUsbThreadWiaFriend lands
int32_t OsUsbMonitorUsbThreadWiaFriend(COsThread*)
{
    OS_LOG(OS_LOG_ERROR, "usb>>> OsUsbMonitorUsbThreadWiaFriend is not available...");
    return OS_STS_FAILURE;
}
