// Static-address model discovery: a scanner reached by a fixed address
// announces nothing, so its model is learned from the scanner itself. One
// lock exchange over the lock connections carries the scanner's vendor and
// product ids; the staticip model with those ids among the device families'
// known devices is then written out as the device-list text of that one
// device, with the caller's host and ports in it.
//
// What comes from the scanner is only the two ids, and they only select one
// of the known models: the text written out is the model's own, from the
// family configuration, plus what the caller gave. The caller's host and
// ports are checked before anything is sent: a host that does not fit its
// field or would break the text, or a port text that is no port, fails the
// call instead of being cut or passed on.
//
// The exchange borrows the object's lock machinery, so it needs an object
// that is neither open nor locked. Everything it changes for the exchange
// (device record, stored open request, open flag, port table, connection
// order, pipe time-outs, the lock file's name) is put back afterwards: a
// later find, open or lock of the same object sees it as before, and never
// the discovered scanner's ports or lock file.
#include "os_cosusbimpl.h"
#include "os_cosusbimplnetconn.h"

#include "os_cosdevicelist.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"
#include "os_cosxmltask.h"

#include <cstring>
#include <string>

namespace
{
constexpr int32_t kLockTimeoutMs = 3000;
constexpr char kHolder[] = "COsUsbImpl::DiscoverStaticipModel";
constexpr char kIpdnsEmpty[] = "<ipdns><![CDATA[]]></ipdns>";
// Room for the text of one device before it is copied to the caller.
constexpr size_t kWorkSize = 65536;

// A caller's port text: absent (null, empty or zero: the model's port
// counts), a port, or refused.
enum class PortText
{
    Absent,
    Port,
    Refused,
};

PortText ReadPort(const char* a_szPort, uint32_t* a_pu32Port)
{
    *a_pu32Port = 0;
    if (!a_szPort || !a_szPort[0] || std::strspn(a_szPort, "0") == std::strlen(a_szPort))
    {
        return PortText::Absent;
    }
    if (!OsUsbPortIsValid(a_szPort))
    {
        return PortText::Refused;
    }
    *a_pu32Port = OsUsbPortNumber(a_szPort);
    return PortText::Port;
}

// A port of the model's record (checked by the device-list reader).
uint32_t ModelPort(const char* a_szPort)
{
    return OsUsbPortNumber(a_szPort);
}

// The first staticip model of the list with the ids (any ids for null),
// copied out under the list's lock; false when there is none.
bool FindStaticip(COsDeviceList* a_posdevicelist, const uint16_t* a_pu16Vid, const uint16_t* a_pu16Pid,
                  OsUsbFind* a_posusbfind)
{
    bool blFound = false;
    for (OsUsbFind* posusbfind = a_posdevicelist->LinkGetFirstAndLock(kHolder, __FILE_NAME__, __LINE__); posusbfind;
         posusbfind = a_posdevicelist->LinkGetNext(posusbfind))
    {
        if (posusbfind->eosusbwire != OS_USBPIPE_STATICIP)
        {
            continue;
        }
        if (a_pu16Vid && ((posusbfind->lVid & 0xffff) != *a_pu16Vid || (posusbfind->lPid & 0xffff) != *a_pu16Pid))
        {
            continue;
        }
        *a_posusbfind = *posusbfind;
        blFound = true;
        break;
    }
    a_posdevicelist->LinkUnlock();
    return blFound;
}

// What the exchange changes in the object, to be put back afterwards.
struct DiscoverSaved
{
    OsUsbInfo* posusbinfo;
    OsUsbOpen osusbopen;
    uint32_t aulSocketPort[OS_USBIMPL_PIPES];
    int32_t aeosusbpipeOrder[OS_USBIMPL_PIPES];
    uint32_t aulSocketTimeout[OS_USBIMPL_PIPES];
    bool blInquiry;
};
} // namespace

EOSSTS COsUsbImpl::DiscoverStaticipModel(const char* a_szHost, const char* a_szLockPortOut,
                                         const char* a_szLockPortIn, const char* a_szEventPortIn, char* a_szOut,
                                         uint32_t a_ulOut)
{
    if (!a_szOut || a_ulOut == 0)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: no output buffer...");
        return OS_STS_BADARGUMENT;
    }
    std::memset(a_szOut, 0, a_ulOut);

    // The host goes into the device record (256 bytes) and, as given, into
    // the text's <ipdns>: it must fit whole and be a value the text can hold.
    std::string strHostSafe;
    const size_t sizetHost = a_szHost ? std::strlen(a_szHost) : 0;
    if (sizetHost == 0 || sizetHost >= sizeof(OsUsbFind::szHost) ||
        !OsUsbXmlValue(&strHostSafe, a_szHost, false, "ipdns"))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: host refused...(%u bytes)",
               static_cast<unsigned>(sizetHost));
        return OS_STS_BADARGUMENT;
    }
    // Lock-out, lock-in, event: the caller's port, or the model's.
    const char* const aszPort[] = {a_szLockPortOut, a_szLockPortIn, a_szEventPortIn};
    uint32_t au32Port[3];
    bool ablPortGiven[3];
    for (int i = 0; i < 3; ++i)
    {
        const PortText porttext = ReadPort(aszPort[i], &au32Port[i]);
        if (porttext == PortText::Refused)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: port refused...(%u bytes)",
                   static_cast<unsigned>(std::strlen(aszPort[i])));
            return OS_STS_BADARGUMENT;
        }
        ablPortGiven[i] = porttext == PortText::Port;
    }
    if (m_lIsOpen.load() || m_lDeviceLockRef.load() > 0)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: device is in use...");
        return OS_STS_BUSY;
    }

    COsDeviceList* posdevicelist = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (!posdevicelist)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = Discover(posdevicelist, a_szHost, au32Port, ablPortGiven, a_szOut, a_ulOut);
    OS_USB_DELETE(posdevicelist);
    if (eossts != OS_STS_SUCCESS)
    {
        std::memset(a_szOut, 0, a_ulOut);
    }
    return eossts;
}

EOSSTS COsUsbImpl::Discover(COsDeviceList* a_posdevicelist, const char* a_szHost, const uint32_t* a_pu32Port,
                            const bool* a_pblPortGiven, char* a_szOut, uint32_t a_ulOut)
{
    if (a_posdevicelist->Load(true, nullptr) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
        return OS_STS_FAILURE;
    }
    OsUsbFind* posusbfindModel = static_cast<OsUsbFind*>(OS_MEM_ALLOC(sizeof(OsUsbFind)));
    if (!posusbfindModel)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OS_STS_NOSUCHNODE;
    uint16_t u16Vid = 0;
    uint16_t u16Pid = 0;
    if (!FindStaticip(a_posdevicelist, nullptr, nullptr, posusbfindModel))
    {
        OS_LOG(OS_LOG_ERROR, "upbpnp>>> DiscoverStaticipModel: no staticip's found...");
    }
    else
    {
        eossts = DiscoverIds(*posusbfindModel, a_szHost, a_pu32Port, &u16Vid, &u16Pid);
    }
    if (eossts == OS_STS_SUCCESS)
    {
        if (u16Vid == 0 || u16Pid == 0)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: no device found...");
            eossts = OS_STS_NOSUCHNODE;
        }
        else if (!FindStaticip(a_posdevicelist, &u16Vid, &u16Pid, posusbfindModel))
        {
            // A scanner of a model no family knows: no text, and no error.
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> DiscoverStaticipModel: unknown model...0x%04x 0x%04x", u16Vid,
                       u16Pid);
            eossts = OS_STS_NOSUCHNODE;
        }
        else
        {
            eossts = DiscoverText(posusbfindModel, a_szHost, a_pu32Port, a_pblPortGiven, a_szOut, a_ulOut);
        }
    }
    OS_MEM_FREE(posusbfindModel);
    return eossts;
}

EOSSTS COsUsbImpl::DiscoverIds(const OsUsbFind& a_osusbfindModel, const char* a_szHost, const uint32_t* a_pu32Port,
                               uint16_t* a_pu16Vid, uint16_t* a_pu16Pid)
{
    OsUsbInfo* posusbinfo = static_cast<OsUsbInfo*>(OS_MEM_ALLOC(sizeof(OsUsbInfo)));
    if (!posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    // The address the connections go to; the host was checked to fit.
    COsDnsResolver* posdnsresolver = OS_USB_NEW(COsDnsResolver, "COsDnsResolver");
    if (posdnsresolver)
    {
        posdnsresolver->QueryA(a_szHost, posusbinfo->osusbfind.szHost, sizeof(posusbinfo->osusbfind.szHost));
        OS_USB_DELETE(posdnsresolver);
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "upbpnp>>> DiscoverStaticipModel: <%s> --> <%s>", a_szHost,
               posusbinfo->osusbfind.szHost);
    if (!posusbinfo->osusbfind.szHost[0])
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: couldn't find anything for...<%s>", a_szHost);
        OS_MEM_FREE(posusbinfo);
        return OS_STS_NOSUCHNODE;
    }
    const uint32_t u32LockOut = a_pu32Port[0] ? a_pu32Port[0] : ModelPort(a_osusbfindModel.szLockPortOut);
    const uint32_t u32LockIn = a_pu32Port[1] ? a_pu32Port[1] : ModelPort(a_osusbfindModel.szLockPortIn);
    const uint32_t u32Event = a_pu32Port[2] ? a_pu32Port[2] : ModelPort(a_osusbfindModel.szEventPortIn);
    if (u32LockOut == 0 || u32LockIn == 0)
    {
        // Without both lock connections there is nobody to ask.
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: no lock ports...%u %u", u32LockOut, u32LockIn);
        OS_MEM_FREE(posusbinfo);
        return OS_STS_SUCCESS; // no ids: reported as no device found
    }

    DiscoverSaved* psaved = static_cast<DiscoverSaved*>(OS_MEM_ALLOC(sizeof(DiscoverSaved)));
    if (!psaved)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
        OS_MEM_FREE(posusbinfo);
        return OS_STS_FAILURE;
    }
    psaved->posusbinfo = m_posusbinfo;
    psaved->osusbopen = m_osusbopen;
    std::memcpy(psaved->aulSocketPort, m_aulSocketPort, sizeof(m_aulSocketPort));
    std::memcpy(psaved->aeosusbpipeOrder, m_aeosusbpipeOrder, sizeof(m_aeosusbpipeOrder));
    std::memcpy(psaved->aulSocketTimeout, m_aulSocketTimeout, sizeof(m_aulSocketTimeout));
    psaved->blInquiry = m_posxmltaskLockInquiry != nullptr;
    // A lock file left open by an earlier lock carries that device's name:
    // closed, the exchange's lock opens the file of the record it locks.
    DiscoverLockFileClose();

    posusbinfo->osusbfind.eosusbwire = OS_USBPIPE_STATICIP;
    m_posusbinfo = posusbinfo;
    m_osusbopen = OsUsbOpen{};
    m_osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKIN].eosusbpipe = OS_USBPIPE_LOCKIN;
    m_osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKOUT].eosusbpipe = OS_USBPIPE_LOCKOUT;
    m_lIsOpen.store(1);
    m_aulSocketPort[OS_USBSOCKETPORT_LOCKOUT] = u32LockOut;
    m_aulSocketPort[OS_USBSOCKETPORT_LOCKIN] = u32LockIn;
    m_aulSocketPort[OS_USBSOCKETPORT_INTERRUPT] = u32Event;

    // Only the ids count, whatever the lock's status.
    DeviceLock(kLockTimeoutMs, "DiscoverStaticipModel", 0, 1, 0, a_pu16Vid, a_pu16Pid, 0);
    DeviceUnlock(1, 0);

    DiscoverLockFileClose();
    m_lIsOpen.store(0);
    m_posusbinfo = psaved->posusbinfo;
    m_osusbopen = psaved->osusbopen;
    std::memcpy(m_aulSocketPort, psaved->aulSocketPort, sizeof(m_aulSocketPort));
    std::memcpy(m_aeosusbpipeOrder, psaved->aeosusbpipeOrder, sizeof(m_aeosusbpipeOrder));
    std::memcpy(m_aulSocketTimeout, psaved->aulSocketTimeout, sizeof(m_aulSocketTimeout));
    // A reply that carried the inquiry used up the request that asks for it;
    // the object's own device has not answered it yet.
    if (psaved->blInquiry && !m_posxmltaskLockInquiry)
    {
        m_posxmltaskLockInquiry = OS_USB_NEW(COsXmlTask, "COsXmlTask", nullptr, OS_USBIMPL_TASKSIZE);
    }
    OS_MEM_FREE(psaved);
    OS_MEM_FREE(posusbinfo);
    return OS_STS_SUCCESS;
}

void COsUsbImpl::DiscoverLockFileClose()
{
    if (m_posfileDeviceLock && m_posfileDeviceLock->IsOpen())
    {
        m_posfileDeviceLock->Close();
    }
    m_szDeviceLockFile[0] = 0;
}

EOSSTS COsUsbImpl::DiscoverText(OsUsbFind* a_posusbfindModel, const char* a_szHost, const uint32_t* a_pu32Port,
                                const bool* a_pblPortGiven, char* a_szOut, uint32_t a_ulOut)
{
    // The model as the families know it, at the caller's address: no
    // address of the configuration, the caller's ports where given.
    a_posusbfindModel->bValid = 1;
    a_posusbfindModel->szIpdns[0] = 0;
    a_posusbfindModel->szIpv4[0] = 0;
    char* const apszPort[] = {a_posusbfindModel->szLockPortOut, a_posusbfindModel->szLockPortIn,
                              a_posusbfindModel->szEventPortIn};
    for (int i = 0; i < 3; ++i)
    {
        if (a_pblPortGiven[i])
        {
            SStrPrintf(apszPort[i], sizeof(a_posusbfindModel->szLockPortOut), "%u", a_pu32Port[i]);
        }
    }
    char* szWork = static_cast<char*>(OS_MEM_ALLOC(kWorkSize));
    if (!szWork)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OS_STS_FAILURE;
    std::string strIpdns = std::string("<ipdns><![CDATA[") + a_szHost + "]]></ipdns>";
    if (COsDeviceList::CreateDeviceList(nullptr, false, a_posusbfindModel, szWork, kWorkSize, nullptr, false) &&
        szWork[0] && SStrReplace(szWork, kWorkSize, kIpdnsEmpty, strIpdns.c_str(), true) == OS_STS_SUCCESS)
    {
        const size_t sizetText = std::strlen(szWork);
        if (sizetText + 1 <= a_ulOut)
        {
            std::memcpy(a_szOut, szWork, sizetText + 1);
            eossts = OS_STS_SUCCESS;
        }
        else
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: text does not fit...%u %u",
                   static_cast<unsigned>(sizetText + 1), static_cast<unsigned>(a_ulOut));
            eossts = OS_STS_BUFFERTOOSMALL;
        }
    }
    else
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: CreateDeviceList failed...");
    }
    OS_MEM_FREE(szWork);
    return eossts;
}
