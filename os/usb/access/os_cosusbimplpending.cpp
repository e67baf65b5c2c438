// Operations of the device object that other facets build, answered with
// their failure result until those land.
#include "os_cosusbimpl.h"

#include "os_coslog.h"

// stand-in until Rebuild lands (it needs Open)
EOSSTS COsUsbImpl::Rebuild(const OsUsbFind*)
{
    OS_LOG(OS_LOG_ERROR, "usb>>> Rebuild is not available...");
    return OS_STS_FAILURE;
}
