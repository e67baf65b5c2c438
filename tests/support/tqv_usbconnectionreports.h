// A recorder of the connection reports a device object's host receives:
// register TqvUsbConnectionReports::OnConnection as the kind-2 callback
// (OS_USBCALLBACK_CONNECTIONCHANGED) with the recorder as its argument; the
// values (1 added, 2 removed, 3 still there) are kept in order.
#pragma once

#include "os_cosusb.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct TqvUsbConnectionReports
{
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<uint32_t> vu32;

    static EOSSTS OnConnection(OsUsbCallback* a_posusbcallback)
    {
        TqvUsbConnectionReports* preports = static_cast<TqvUsbConnectionReports*>(a_posusbcallback->pvArg);
        {
            std::lock_guard<std::mutex> lock(preports->mutex);
            preports->vu32.push_back(a_posusbcallback->eosusbconnection);
        }
        preports->cond.notify_all();
        return OS_STS_SUCCESS;
    }
    // Waits at most the time until that many reports came; true once they did.
    bool Wait(size_t a_sizetCount, int a_iMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(a_iMs), [&] { return vu32.size() >= a_sizetCount; });
    }
    std::vector<uint32_t> Get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vu32;
    }
};
