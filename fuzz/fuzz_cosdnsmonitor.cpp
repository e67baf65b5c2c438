// Multicast DNS messages to network device entries: no datagram crashes the
// monitor's record filter and entry builder or makes them read outside the
// datagram; every entry keeps terminated texts within its fields, ports only
// as decimal 1..65535, ids of 16 bits; every added report is a complete
// entry; and once the clock has passed every entry's life, one removal pass
// empties the list and reports each removal.
//
// Input: the first byte picks the adapter index (1..4) and whether the
// datagram came from the responder's port; the rest is the message.
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosusb.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{
int64_t s_llNow = 1000;
int64_t FuzzNow()
{
    return s_llNow;
}

int32_t s_i32Added = 0;
int32_t s_i32Removed = 0;

template <size_t N>
void Terminated(const char (&a_sz)[N])
{
    if (strnlen(a_sz, N) >= N)
    {
        std::abort();
    }
}

void CheckEntry(const OsUsbFind& a_r)
{
    Terminated(a_r.szMdnsName);
    Terminated(a_r.szServiceName);
    Terminated(a_r.szSrvTarget);
    Terminated(a_r.szDeviceFriendlyName);
    Terminated(a_r.szMdl);
    Terminated(a_r.szMfg);
    Terminated(a_r.szSerialNumber);
    Terminated(a_r.szTxtSerialNumber);
    Terminated(a_r.szIpv4);
    Terminated(a_r.szIpv6);
    if (a_r.achTxt[sizeof(a_r.achTxt) - 1] != 0 || a_r.lVid > 0xFFFF || a_r.lPid > 0xFFFF)
    {
        std::abort();
    }
    for (const char* szPort : {a_r.szLockPortIn, a_r.szLockPortOut, a_r.szEventPortIn})
    {
        if (szPort[0] && !OsUsbPortIsValid(szPort))
        {
            std::abort();
        }
    }
}

void Callback(OsUsbFind* a_posusbfind, void*)
{
    CheckEntry(*a_posusbfind);
    if (a_posusbfind->lPnp == 1)
    {
        static const uint8_t s_abZero[4] = {};
        if (!a_posusbfind->szMdnsName[0] || !a_posusbfind->szLockPortOut[0] ||
            std::memcmp(a_posusbfind->abIpv4, s_abZero, 4) == 0 || a_posusbfind->lTtl == 0)
        {
            std::abort();
        }
        ++s_i32Added;
    }
    else if (a_posusbfind->lPnp == 2)
    {
        ++s_i32Removed;
    }
    else
    {
        std::abort();
    }
}

COsDnsMonitor* Monitor()
{
    static COsDnsMonitor* s_posdnsmonitor = [] {
        COsDeviceList* pmodels = new COsDeviceList;
        auto posusbfind = std::make_unique<OsUsbFind>();
        posusbfind->eosusbwire = OS_USBWIRE_ETHER;
        posusbfind->lVid = 0x1234;
        posusbfind->lPid = 0xAB;
        std::strcpy(posusbfind->szGroup, "fuzz");
        pmodels->LinkCreate(posusbfind.get());
        auto* p = new COsDnsMonitor(pmodels, nullptr);
        p->SetClockForTest(FuzzNow);
        // Start refuses the text without a type but keeps the callback.
        p->Start(",", Callback, nullptr);
        p->AddServiceType("_scanner._tcp.local");
        return p;
    }();
    return s_posdnsmonitor;
}

size_t Count(COsDeviceList* a_pnet)
{
    size_t sizet = 0;
    for (OsUsbFind* p = a_pnet->LinkGetFirstAndLock("fuzz", __FILE_NAME__, __LINE__); p; p = a_pnet->LinkGetNext(p))
    {
        CheckEntry(*p);
        ++sizet;
    }
    a_pnet->LinkUnlock();
    return sizet;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 1)
    {
        return 0;
    }
    COsDnsMonitor* posdnsmonitor = Monitor();
    // The message gets a copy of its own, so that any read past its end is
    // a read past an allocation.
    const size_t sizetMessage = a_sizetData - 1;
    std::unique_ptr<uint8_t[]> pu8Message(new uint8_t[sizetMessage ? sizetMessage : 1]);
    std::memcpy(pu8Message.get(), a_pu8Data + 1, sizetMessage);
    auto posdnsdatagram = std::make_unique<OsDnsDatagram>();
    posdnsdatagram->osnicaddress.ulIndex = 1 + (a_pu8Data[0] & 3);
    posdnsdatagram->osnicaddress.lFamily = OS_NIC_FAMILY_IPV4;
    posdnsdatagram->osnicaddress.eosusbwire = OS_USBWIRE_ETHER;
    posdnsdatagram->u16SourcePort = (a_pu8Data[0] & 4) ? 40000 : 5353;
    posdnsdatagram->i32Length = static_cast<int32_t>(sizetMessage);
    const bool blKept = posdnsmonitor->FilterResourceRecords(posdnsdatagram.get(), pu8Message.get(),
                                                             static_cast<int32_t>(sizetMessage));
    if (blKept && posdnsdatagram->u16SourcePort != 5353)
    {
        std::abort();
    }
    if (blKept)
    {
        posdnsmonitor->LogRecordResources(posdnsdatagram.get(), pu8Message.get());
    }
    COsDeviceList* pnet = posdnsmonitor->NetList();
    const size_t sizetBefore = Count(pnet);
    // Past every entry's life: one removal pass empties the list.
    s_llNow += 1000;
    const int32_t i32RemovedBefore = s_i32Removed;
    if (posdnsmonitor->AgeEntries() != 0xffffffffu || Count(pnet) != 0 ||
        s_i32Removed - i32RemovedBefore != static_cast<int32_t>(sizetBefore))
    {
        std::abort();
    }
    return 0;
}
