// What the DNS-SD monitor's tests share: the model list that makes a found
// scanner a device of the lists, and a recorder of the device callback.
#pragma once

#include "os_cosdevicelist.h"
#include "os_cosusb.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One wired model, vendor 0x1234, product 0xAB, group "tqvgroup", model
// "TqvModel" and the given model text (the TXT record's names win over it);
// null when the list could not take it.
inline std::unique_ptr<COsDeviceList> TqvDnsModelList(const char* a_szMdl = "")
{
    auto posusbfind = std::make_unique<OsUsbFind>();
    posusbfind->eosusbwire = OS_USBWIRE_ETHER;
    posusbfind->lVid = 0x1234;
    posusbfind->lPid = 0xAB;
    std::strcpy(posusbfind->szGroup, "tqvgroup");
    std::strcpy(posusbfind->szModelName, "TqvModel");
    std::strncpy(posusbfind->szMdl, a_szMdl, sizeof(posusbfind->szMdl) - 1);
    auto pdevicelist = std::make_unique<COsDeviceList>();
    return pdevicelist->LinkCreate(posusbfind.get()) ? std::move(pdevicelist) : nullptr;
}

// The device reports as "lPnp mdnsname ipv4 port sn", in their order.
class TqvDnsReports
{
public:
    static void Callback(OsUsbFind* a_posusbfind, void* a_pvUser)
    {
        TqvDnsReports* preports = static_cast<TqvDnsReports*>(a_pvUser);
        std::lock_guard<std::mutex> lock(preports->m_mutex);
        preports->m_vstrSeen.push_back(std::to_string(a_posusbfind->lPnp) + " " + a_posusbfind->szMdnsName + " " +
                                       a_posusbfind->szIpv4 + " " + a_posusbfind->szLockPortOut + " " +
                                       a_posusbfind->szSerialNumber);
        preports->m_condvar.notify_all();
    }
    // Waits (bounded) until that many reports came: all of them.
    std::vector<std::string> WaitCount(size_t a_sizet, int a_iTimeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condvar.wait_for(lock, std::chrono::milliseconds(a_iTimeoutMs),
                           [&]() { return m_vstrSeen.size() >= a_sizet; });
        return m_vstrSeen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condvar;
    std::vector<std::string> m_vstrSeen;
};
