// The device layer's verbose switch (see os_cosusb.h).
#include "os_cosusb.h"

#include <atomic>

namespace
{
std::atomic<bool> s_blVerbose{false};
} // namespace

void OsUsbVerboseSet(bool a_blVerbose)
{
    s_blVerbose.store(a_blVerbose, std::memory_order_relaxed);
}

bool OsUsbVerbose()
{
    return s_blVerbose.load(std::memory_order_relaxed);
}
