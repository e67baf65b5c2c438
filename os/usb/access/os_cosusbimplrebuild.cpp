// The rebuild of the implementation when its open device came back on
// another wire (a network scanner plugged in on USB, say): the object is
// torn down and built again in place as a plain device object, found and
// opened anew on the new wire. The host keeps its shell, its callbacks, its
// open description and the pnp.list watch; it learns of the rebuild through
// a removal report followed, once the device is open again, by an arrival.
//
// The rebuild runs on the watch's thread, behind the shell's rebuild gate
// (the host's operations answer busy meanwhile): the watch object is handed
// over, never stopped or deleted here, and the callback that called us
// returns without touching the object again.
#include "os_cosusbimpl.h"

#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbprobe.h"

#include <atomic>
#include <cstring>
#include <new>

namespace
{
// How long a rebuild waits for the host's running operations to end.
constexpr uint32_t kRebuildWaitMs = 5000;

// Tracked copies of the object's texts, taken before the object is torn
// down and freed when the rebuild ends, whichever way it ends.
class TextCopies
{
public:
    TextCopies() = default;
    ~TextCopies()
    {
        for (char* sz : {szDeviceList, szProbeOptions, szOsUsbOpen})
        {
            if (sz)
            {
                OS_MEM_FREE(sz);
            }
        }
    }
    TextCopies(const TextCopies&) = delete;
    TextCopies& operator=(const TextCopies&) = delete;

    // False only when a text was there and could not be copied.
    bool Take(const char* a_szDeviceList, const char* a_szProbeOptions, const char* a_szOsUsbOpen)
    {
        return Dup(a_szDeviceList, &szDeviceList) && Dup(a_szProbeOptions, &szProbeOptions) &&
               Dup(a_szOsUsbOpen, &szOsUsbOpen);
    }

    char* szDeviceList = nullptr;
    char* szProbeOptions = nullptr;
    char* szOsUsbOpen = nullptr;

private:
    static bool Dup(const char* a_szText, char** a_pszCopy)
    {
        *a_pszCopy = a_szText ? OsStrDup(a_szText, __FILE_NAME__, __LINE__) : nullptr;
        return !a_szText || *a_pszCopy;
    }
};

// The kept request files its pipes by kind; an open reads a list that ends
// at the first empty entry.
void PipesToList(OsUsbOpen* a_posusbopen)
{
    OsUsbOpenPipe aosusbopenpipe[OS_USBPIPE_COUNT]{};
    int iCount = 0;
    for (const OsUsbOpenPipe& r : a_posusbopen->aosusbopenpipe)
    {
        if (r.eosusbpipe > OS_USBPIPE_UNDEFINED && r.eosusbpipe < OS_USBPIPE_LAST)
        {
            aosusbopenpipe[iCount++] = r;
        }
    }
    std::memcpy(a_posusbopen->aosusbopenpipe, aosusbopenpipe, sizeof(aosusbopenpipe));
}

// The probe's record of the device on the wire it came back on: the probe
// lists a device once per wire it is on, in its own order, and the first
// "models" device it chooses may be the same scanner on its old wire.
OsUsbInfo* DeviceOnWire(COsUsbProbe* a_posusbprobe, const OsUsbFind& a_osusbfind)
{
    if (!a_posusbprobe)
    {
        return nullptr;
    }
    for (OsUsbInfo* p = a_posusbprobe->GetFirst(); p; p = a_posusbprobe->GetNext())
    {
        const OsUsbFind& r = p->osusbfind;
        if (r.eosusbwire == a_osusbfind.eosusbwire && std::strcmp(r.szSerialNumber, a_osusbfind.szSerialNumber) == 0 &&
            (r.lVid & 0xffff) == (a_osusbfind.lVid & 0xffff) && (r.lPid & 0xffff) == (a_osusbfind.lPid & 0xffff))
        {
            return p;
        }
    }
    return nullptr;
}
} // namespace

EOSSTS COsUsbImpl::Rebuild(const OsUsbFind* a_posusbfind)
{
    OsUsbFind osusbfind;
    OsUsbFindAssign(&osusbfind, a_posusbfind);

    // The texts are copied before anything changes, the host's view
    // included: when a copy fails the object goes on as it is.
    TextCopies texts;
    if (!texts.Take(m_szDeviceList, m_szProbeOptions, m_szOsUsbOpen))
    {
        OS_LOG(OS_LOG_ERROR, "OsStrDup failed...");
        return OS_STS_FAILURE;
    }

    // The host's operations are kept out from here on; one that runs long
    // puts the rebuild off: the device is then only gone from its old
    // connection, and a later change of the lists tries again.
    COsUsbRebuildGate* pgate = m_posusb ? &m_posusb->m_osusbrebuildgate : nullptr;
    if (pgate && !pgate->RebuildBegin(kRebuildWaitMs))
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> rebuild put off, the device object is in use...");
        OsUsbSetConnection(2, 0, 0, 0);
        return OS_STS_FAILURE;
    }
    if (!m_lIsOpen.load() || m_vblIsClosing.load())
    {
        // The host closed the device while the rebuild waited for it.
        if (pgate)
        {
            pgate->RebuildEnd();
        }
        return OS_STS_SUCCESS;
    }

    if (!m_blSessionEnd.load() && m_posusbinfo &&
        std::atomic_ref<int32_t>(m_posusbinfo->osusbfind.eosusbconnection).load() == 1)
    {
        ReportConnection(2);
    }

    COsUsb* posusb = m_posusb;
    const int32_t lWires = m_lWires;
    COsFile* posfileLibrary = m_posfileLibrary;
    COsFile* posfileWatch = m_posfilePnpListWatch;
    OsUsbCallbackFn apfnCallback[OS_USBCALLBACK_ROWS * OS_USBCALLBACK_KINDS];
    void* apvCallbackArg[OS_USBCALLBACK_ROWS * OS_USBCALLBACK_KINDS];
    std::memcpy(apfnCallback, m_apfnCallback, sizeof(apfnCallback));
    std::memcpy(apvCallbackArg, m_apvCallbackArg, sizeof(apvCallbackArg));
    OsUsbOpen osusbopen = m_osusbopen;
    // What the host said of itself holds for the rebuilt object too.
    const uint8_t blSessionEnd = m_blSessionEnd.load();
    const uint8_t blDisconnectWontUnlock = m_blDisconnectWontUnlock.load();

    // Tear down (the device closed, the monitor and the pnp list gone), then
    // end this object and begin a fresh one at the same address, so that
    // every member starts as a new object's does. The watch is taken out
    // first: the destructor must leave it running.
    //
    // The fresh object's pending relock is clear, and stays so: the rebuild
    // ends with the device unlocked and tells the host of an arrival, after
    // which the host locks again if it wants the device. A relock kept for
    // a later change of the lists would take a reference nobody holds, at a
    // time nobody chose, and the device would stay locked after the host's
    // own unlock.
    Destroy(0);
    m_posfilePnpListWatch = nullptr;
    this->~COsUsbImpl();
    COsUsbImpl* posusbimpl = new (this) COsUsbImpl(posusb);

    OsUsbConstruct osusbconstruct{};
    osusbconstruct.i32MonitorMode = 0;
    osusbconstruct.szDeviceList = texts.szDeviceList;
    const EOSSTS eosstsConstruct = posusbimpl->Construct(osusbconstruct, 0);
    if (posfileWatch)
    {
        posusbimpl->m_posfilePnpListWatch = posfileWatch;
        posusbimpl->m_blPnpListWatch = 1;
    }
    posusbimpl->m_blSessionEnd = blSessionEnd;
    posusbimpl->m_blDisconnectWontUnlock = blDisconnectWontUnlock;

    posusbimpl->Init(lWires, texts.szDeviceList, texts.szProbeOptions, posfileLibrary);
    const OsUsbFind osusbfindWire = osusbfind;
    if (posusbimpl->FindFirst(&osusbfind, "models") == OS_STS_SUCCESS)
    {
        if (OsUsbInfo* posusbinfoWire = DeviceOnWire(posusbimpl->m_posusbprobe, osusbfindWire))
        {
            posusbimpl->m_posusbinfo = posusbinfoWire;
            std::memset(&osusbfind, 0, sizeof osusbfind);
            posusbimpl->FillFind(&osusbfind, posusbinfoWire);
            OsUsbFindCopy(&osusbfind, &posusbinfoWire->osusbfind);
        }
    }
    PipesToList(&osusbopen);
    if (texts.szOsUsbOpen)
    {
        posusbimpl->LoadOsUsbOpen(texts.szOsUsbOpen, &osusbopen);
    }
    OsUsbFindAssign(&osusbopen.osusbfind, &osusbfind);
    osusbopen.pvHandle = posusbimpl->m_posusbinfo;
    const EOSSTS eosstsOpen = eosstsConstruct == OS_STS_SUCCESS ? posusbimpl->Open(&osusbopen, 1) : eosstsConstruct;

    std::memcpy(posusbimpl->m_apfnCallback, apfnCallback, sizeof(apfnCallback));
    std::memcpy(posusbimpl->m_apvCallbackArg, apvCallbackArg, sizeof(apvCallbackArg));
    if (pgate)
    {
        pgate->RebuildEnd();
    }

    if (eosstsOpen != OS_STS_SUCCESS)
    {
        // The host keeps the removal it was told of: nothing arrived.
        OS_LOG(OS_LOG_ERROR, "usb>>> rebuild could not open the device...%d", static_cast<int>(eosstsOpen));
        posusbimpl->DeviceUnlock(1, 0);
        return OS_STS_FAILURE;
    }
    // The lock the open took is released before the arrival is reported
    // (as a reconnection does, unless the host asked to keep it), so that a
    // lock the host takes on hearing of the arrival stays its own.
    if (!blDisconnectWontUnlock)
    {
        posusbimpl->DeviceUnlock(1, 0);
    }
    if (!blSessionEnd)
    {
        posusbimpl->ReportConnection(1);
    }
    return OS_STS_SUCCESS;
}
