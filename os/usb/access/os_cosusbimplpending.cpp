// Operations of the device object that other facets build, answered with
// their failure result until those land.
#include "os_cosusbimpl.h"

#include "os_coslog.h"

// stand-in until Close lands
EOSSTS COsUsbImpl::Close(uint8_t, const char*, int32_t)
{
    // Nothing can be open before Open exists, so there is nothing to close.
    return OS_STS_SUCCESS;
}

// stand-in until SetChunkSize lands
uint64_t COsUsbImpl::SetChunkSize(int32_t, uint8_t)
{
    OS_LOG(OS_LOG_ERROR, "usb>>> SetChunkSize is not available...");
    return 0;
}
