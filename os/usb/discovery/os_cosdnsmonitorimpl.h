// The inside of the DNS-SD monitor, shared by its files (see os_cosdnsmonitor.h).
#pragma once

#include "os_cosdnsmonitor.h"
#include "os_cosdnsrecordmgr.h"
#include "os_cosdnsresolver.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

class COsLnk;
class COsThread;

class COsDnsMonitorImpl
{
public:
    COsDeviceList* m_posdevicelistModels = nullptr; // the owner's
    COsDeviceList* m_posdevicelistFilters = nullptr; // the owner's
    COsDeviceList* m_posdevicelistNet = nullptr;
    std::atomic<COsDnsNics*> m_posdnsnics{nullptr};
    // Calls from other threads (the service's requests, its queries) hold
    // the adapter object shared while they use it; Stop takes it whole
    // before it deletes the object, so no call is left inside a freed one.
    std::shared_mutex m_sharedmutexNics;
    COsDnsRecordMgr* m_posdnsrecordmgr = nullptr;
    COsThread* m_posthreadDnsMonitor = nullptr;
    COsThread* m_posthreadSurprise = nullptr;
    std::atomic<int32_t> m_lMonitorStarted{0};
    std::atomic<int32_t> m_lSurpriseStarted{0};
    bool m_blRunning = false; // between a successful Start and Stop (owner's thread)
    bool m_blComplete = false;
    bool m_bUseDnsSd = false;
    char m_aszServiceType[OS_DNSMONITOR_TYPES][OS_DNSMONITOR_TYPESIZE] = {};
    std::mutex m_mutexQuery; // one query sequence at a time, from every thread

    // The records kept from the message being handled ("dnsmonitor" only).
    OsDnsRecord* m_aosdnsrecord = nullptr; // OS_DNSMONITOR_RECORDS, one tracked block
    int32_t m_lRecordCount = 0;
    uint16_t m_wMessageId = 0;
    bool m_blRemoved = false; // the last removal pass removed an entry

    OsDnsDeviceCallback m_pfnCallback = nullptr;
    void* m_pvCallbackUser = nullptr;

    std::atomic<COsDnsMonitor::OsDnsClockFn> m_pfnNow{nullptr};
    std::atomic<COsDnsMonitor::OsDnsPauseFn> m_pfnPause{nullptr};
    std::atomic<void*> m_pvPause{nullptr};

    int64_t Now() const;
    // The callback with a copy of the entry and that lPnp.
    void Report(const OsUsbFind* a_posusbfind, int32_t a_lPnp);
    // Completes the entry from the model list's entry of the same ids (the
    // names from the TXT record stay).
    void MergeModel(OsUsbFind* a_posusbfind);

    // The browse-tool mode: the tool's path and output form, the child of
    // the browse (made by Start, deleted by Stop once "dnsmonitor" ended),
    // the "popendata" thread and the queue of lines between the two.
    char m_szDnsSd[512] = "";
    bool m_blBrowseAvahi = true; // avahi-browse lines, else dns-sd columns
    COsThread* m_posthreadSpawn = nullptr;
    COsThread* m_posthreadPopen = nullptr;
    COsLnk* m_poslnkLines = nullptr;
};

// The adapter object held for the scope of one call (null when there is
// none, as after Stop).
class COsDnsNicsHold
{
public:
    explicit COsDnsNicsHold(COsDnsMonitorImpl* a_pimpl)
        : m_lock(a_pimpl->m_sharedmutexNics), m_posdnsnics(a_pimpl->m_posdnsnics.load(std::memory_order_acquire))
    {
    }
    COsDnsNics* Get() const { return m_posdnsnics; }

private:
    std::shared_lock<std::shared_mutex> m_lock;
    COsDnsNics* m_posdnsnics;
};

// The receive loop and the re-query loop (thread procedures).
int32_t OsDnsMonitorProbeThread(COsThread* a_posthread);
// The browse-tool road of "dnsmonitor" (os_cosdnsmonitorbrowse.cpp).
void OsDnsMonitorBrowse(COsDnsMonitor* a_posdnsmonitor, COsDnsMonitorImpl* a_pimpl, COsThread* a_posthread);
// The tool's path and output form from the configuration: true when there is one.
bool OsDnsMonitorBrowseTool(COsDnsMonitorImpl* a_pimpl);
int32_t OsDnsMonitorRequeryThread(COsThread* a_posthread);
// One message's console print (os_cosdnsmonitorprint.cpp).
void OsDnsMonitorPrint(const COsDnsMonitorImpl* a_pimpl, const COsDnsMonitor* a_posdnsmonitor,
                       const uint8_t* a_pu8Message, int32_t a_i32Length);

// A numeric configuration item (base-0 strtol), or the default without a
// configuration or for an empty item.
long OsDnsMonitorItem(uint32_t a_u32Key, long a_lDefault);
