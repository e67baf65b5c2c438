// The tables every probe implementation shares: registering models,
// collecting found devices (never more than the table holds), ordering and
// choosing, the walks handed to the device object, the simulation road and
// the check of devices read from files that any local user may write.
#include "os_cosusbprobe.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosxmlvalue.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace
{
// Holds the models to look for, the devices found and a copy of one chosen device, and hands them
// out as pointers into its own storage. The tables are filled with AddModel and AddFound, put in
// order by SortFound, and ChooseFirstModels copies one entry aside; ProbeSimulation instead writes
// found slot 0 and the chosen record itself. GetFirst and GetNext then walk the found table,
// giving the chosen record in place of the first "models" entry. The walks lock the recursive
// mutex, while filling, sorting and choosing take no lock themselves.
constexpr int OS_PROBE_WIATRIES = 600;
// GetFirst sleeps between tries but not after the last one, so 600 tries give at most 599 pauses
// of 100 ms, just under a minute.
constexpr int OS_PROBE_WIAPAUSEMS = 100;
constexpr char OS_PROBE_SIMFILE[] = "\\\\.\\Usbscan999";
constexpr char OS_PROBE_SIMSERIAL[] = "0000000000000000";
constexpr char OS_PROBE_USBSCAN[] = "\\\\.\\Usbscan";

bool GroupIs(const OsUsbInfo& a_osusbinfo, const char* a_szGroup)
{
    return std::strcmp(a_osusbinfo.osusbfind.szGroup, a_szGroup) == 0;
}

bool InUse(const OsUsbInfo& a_osusbinfo)
{
    // The wire type doubles as the occupancy mark of a slot, so an entry needs a defined one to be
    // seen by the walks.
    return a_osusbinfo.osusbfind.eosusbwire != OS_USBWIRE_UNDEFINED;
}

// "\\.\Usbscan" (any case) followed by one or more digits and nothing else.
bool DevicefilenameIsSound(const char* a_szName)
{
    // sizeof counts the closing zero, so the prefix length is 11. Once those 11 characters match,
    // the character at index 11 can be read, and a zero there means that no digit follows.
    const size_t sizetPrefix = sizeof(OS_PROBE_USBSCAN) - 1;
    if (strncasecmp(a_szName, OS_PROBE_USBSCAN, sizetPrefix) != 0 || !a_szName[sizetPrefix])
    {
        return false;
    }
    for (const char* p = a_szName + sizetPrefix; *p; ++p)
    {
        // The cast matters because isdigit is undefined for a negative char, which a byte above
        // 0x7f may be.
        if (!std::isdigit(static_cast<unsigned char>(*p)))
        {
            return false;
        }
    }
    return true;
}
// One step of a model or found walk: from slot 0, or on from the cursor; the
// walk ends at the first slot not in use or after the last slot.
OsUsbInfo* Step(OsUsbInfo (&a_aosusbinfo)[OS_USBPROBE_TABLE], int* a_piCursor, bool a_blFirst)
{
    if (a_blFirst)
    {
        *a_piCursor = 0;
    }
    else if (*a_piCursor + 1 >= OS_USBPROBE_TABLE)
    {
        *a_piCursor = OS_USBPROBE_TABLE;
        // The cursor is parked at the table size, so repeated calls after the end keep returning
        // null and the index can't grow.
        return nullptr;
    }
    else
    {
        ++*a_piCursor;
    }
    // An empty slot returns null but leaves the cursor on it, so a new walk must begin with the
    // first call, not the next one.
    return InUse(a_aosusbinfo[*a_piCursor]) ? &a_aosusbinfo[*a_piCursor] : nullptr;
}
} // namespace

COsUsbProbeImpl::COsUsbProbeImpl(eosusbprobekind a_eosusbprobekind)
    : m_szSimulationModel(), m_szDevicefilename(), m_blSimulation(false), m_iModelCount(0), m_iFoundCount(0),
      m_iModelCursor(0), m_iFoundCursor(0), m_iEnumCursor(-1), m_blFirstModels(false),
      m_eosusbprobekind(a_eosusbprobekind)
{
    // Records are cleared with memset and moved with memcpy throughout, so OsUsbInfo must stay
    // trivially copyable.
    std::memset(m_aosusbinfoModels, 0, sizeof(m_aosusbinfoModels));
    std::memset(m_aosusbinfoFound, 0, sizeof(m_aosusbinfoFound));
    std::memset(&m_osusbinfoChosen, 0, sizeof(m_osusbinfoChosen));
}

COsUsbProbeImpl::~COsUsbProbeImpl() = default;

bool COsUsbProbeImpl::IsSimulation()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_blSimulation;
}

OsUsbInfo* COsUsbProbeImpl::GetFirst()
{
    // Only a probe that is not of the legacy kind, in a WIA host, waits for a device to appear;
    // others get the answer of the first try.
    const bool blWait = m_eosusbprobekind != OS_USBPROBE_LEGACY && OsUsbProbeIsWiaHost();
    for (int iTry = 0;; ++iTry)
    {
        OsUsbInfo* posusbinfo = nullptr;
        {
            // The lock covers one try and is released before the pause, so other threads can use
            // the object meanwhile. GetNext locks the same mutex again, which works because it is
            // recursive.
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_iEnumCursor = -1;
            m_blFirstModels = true;
            posusbinfo = GetNext();
        }
        if (posusbinfo || !blWait || iTry + 1 >= OS_PROBE_WIATRIES)
        {
            return posusbinfo;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> GetFirst didn't find a device...");
        OS_SLEEP(OS_PROBE_WIAPAUSEMS);
    }
}

OsUsbInfo* COsUsbProbeImpl::GetNext()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (++m_iEnumCursor >= OS_USBPROBE_TABLE)
    {
        // The cursor moves before it is read, which is why a walk starts from -1. Holding it at
        // the table size keeps it in range however often the caller asks again.
        m_iEnumCursor = OS_USBPROBE_TABLE;
        return nullptr;
    }
    OsUsbInfo& r = m_aosusbinfoFound[m_iEnumCursor];
    if (!InUse(r))
    {
        return nullptr;
    }
    // Just the first "models" entry of a walk is swapped for the chosen record. With found entries
    // models A, models B, flatbed C, the caller gets the chosen record, then B, then C.
    if (m_blFirstModels && GroupIs(r, "models"))
    {
        m_blFirstModels = false;
        return &m_osusbinfoChosen;
    }
    return &r;
}

OsUsbInfo* COsUsbProbeImpl::GetFirstModel()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return Step(m_aosusbinfoModels, &m_iModelCursor, true);
}

OsUsbInfo* COsUsbProbeImpl::GetNextModel()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return Step(m_aosusbinfoModels, &m_iModelCursor, false);
}

OsUsbInfo* COsUsbProbeImpl::GetFirstFound()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Unlike GetFirst, this walk does not wait and returns the table entries themselves. Its
    // separate cursor leaves a running GetNext walk undisturbed.
    return Step(m_aosusbinfoFound, &m_iFoundCursor, true);
}

OsUsbInfo* COsUsbProbeImpl::GetNextFound()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return Step(m_aosusbinfoFound, &m_iFoundCursor, false);
}

void COsUsbProbeImpl::ReadOptions(const char* a_szOptions)
{
    // Both texts start empty on each call, but the simulation flag is only ever set here, so later
    // options without the tag leave it on.
    m_szSimulationModel[0] = 0;
    m_szDevicefilename[0] = 0;
    if (!a_szOptions || !a_szOptions[0])
    {
        return;
    }
    if (std::strstr(a_szOptions, "<simulation>true</simulation>"))
    {
        OsXmlGetValue(a_szOptions, "<mdl>", "</mdl>", m_szSimulationModel, true);
        m_blSimulation = true;
    }
    else if (std::strstr(a_szOptions, "<simulation>once</simulation>"))
    {
        // The star makes ProbeSimulation take the first registered model without a search by name.
        SStrCpy(m_szSimulationModel, sizeof(m_szSimulationModel), "*");
        m_blSimulation = true;
    }
    OsXmlGetValue(a_szOptions, "<devicefilename>", "</devicefilename>", m_szDevicefilename, true);
}

void COsUsbProbeImpl::ClearModels()
{
    std::memset(m_aosusbinfoModels, 0, sizeof(m_aosusbinfoModels));
    m_iModelCount = 0;
}

bool COsUsbProbeImpl::AddModel(const OsUsbFind& a_osusbfind)
{
    if (m_iModelCount >= OS_USBPROBE_TABLE)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> models table is full (%d), model left out...<%s>", OS_USBPROBE_TABLE,
               a_osusbfind.szModelName);
        return false;
    }
    // The count is also the index of the next free slot; raising it only after the check for a
    // full table keeps the write in bounds.
    OsUsbInfo& r = m_aosusbinfoModels[m_iModelCount++];
    std::memset(&r, 0, sizeof(r));
    OsUsbFindAssign(&r.osusbfind, &a_osusbfind);
    r.lProbeState = 1;
    // Set after the assignment, so this value wins over whatever the caller's record held.
    r.osusbfind.eosusbconnection = 2;
    return true;
}

void COsUsbProbeImpl::ClearFound()
{
    // Pointers handed out earlier by the found walks still point into this table and see the
    // cleared slots. The chosen record is kept.
    std::memset(m_aosusbinfoFound, 0, sizeof(m_aosusbinfoFound));
    m_iFoundCount = 0;
}

bool COsUsbProbeImpl::AddFound(const OsUsbFind& a_osusbfind, int32_t a_lProbeState)
{
    if (m_iFoundCount >= OS_USBPROBE_TABLE)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> found table is full (%d), device left out...<%s> <%s>", OS_USBPROBE_TABLE,
               a_osusbfind.szModelName, a_osusbfind.szSerialNumber);
        return false;
    }
    OsUsbInfo& r = m_aosusbinfoFound[m_iFoundCount++];
    std::memset(&r, 0, sizeof(r));
    OsUsbFindAssign(&r.osusbfind, &a_osusbfind);
    r.lProbeState = a_lProbeState;
    return true;
}

void COsUsbProbeImpl::SortFound()
{
    if (m_iFoundCount < 2)
    {
        return;
    }
    OsUsbInfo osusbinfoScratch;
    // Passes repeat until one makes no swap. Flatbed F, models A, models B becomes A, F, B and
    // then A, B, F in the first pass, and the second pass ends it. Only direct neighbours are
    // compared, so an entry of another group between F and A keeps them in place. Entries of the
    // same group keep their order.
    for (bool blSwapped = true; blSwapped;)
    {
        blSwapped = false;
        for (int ii = 0; ii + 1 < m_iFoundCount; ++ii)
        {
            if (GroupIs(m_aosusbinfoFound[ii], "flatbed") && GroupIs(m_aosusbinfoFound[ii + 1], "models"))
            {
                std::memcpy(&osusbinfoScratch, &m_aosusbinfoFound[ii], sizeof(OsUsbInfo));
                std::memcpy(&m_aosusbinfoFound[ii], &m_aosusbinfoFound[ii + 1], sizeof(OsUsbInfo));
                std::memcpy(&m_aosusbinfoFound[ii + 1], &osusbinfoScratch, sizeof(OsUsbInfo));
                blSwapped = true;
            }
        }
    }
}

EOSSTS COsUsbProbeImpl::ChooseFirstModels()
{
    for (int ii = 0; ii < m_iFoundCount; ++ii)
    {
        if (GroupIs(m_aosusbinfoFound[ii], "models"))
        {
            // This is a copy, so later changes to the found table do not reach it. When no entry
            // matches, the previous choice stays untouched.
            std::memcpy(&m_osusbinfoChosen, &m_aosusbinfoFound[ii], sizeof(OsUsbInfo));
            return OS_STS_SUCCESS;
        }
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe exit...");
    return OS_STS_NOSUCHNODE;
}

EOSSTS COsUsbProbeImpl::ProbeSimulation(bool a_blNeedModel, bool a_blUsbOnly)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe simulating...");
    // This exit comes before ClearFound, so a refused simulation leaves the earlier found list as
    // it was.
    if (a_blNeedModel && m_iModelCount == 0)
    {
        return OS_STS_NOSUCHNODE;
    }
    ClearFound();
    const OsUsbInfo* posusbinfoModel = m_iModelCount ? &m_aosusbinfoModels[0] : nullptr;
    if (std::strcmp(m_szSimulationModel, "*") == 0)
    {
        if (posusbinfoModel)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: simulation is 'once': first model found is <%s>",
                       posusbinfoModel->osusbfind.szModelName);
        }
    }
    else if (m_szSimulationModel[0] && posusbinfoModel)
    {
        const OsUsbInfo* posusbinfoNamed = nullptr;
        for (int ii = 0; ii < m_iModelCount && !posusbinfoNamed; ++ii)
        {
            const OsUsbFind& r = m_aosusbinfoModels[ii].osusbfind;
            // The USB restriction applies to this search by name only; the default, the first
            // model, is taken whatever its wire type. The first match ends the loop.
            if ((!a_blUsbOnly || r.eosusbwire == OS_USBWIRE_USB) && std::strcmp(r.szModelName, m_szSimulationModel) == 0)
            {
                posusbinfoNamed = &m_aosusbinfoModels[ii];
            }
        }
        if (posusbinfoNamed)
        {
            posusbinfoModel = posusbinfoNamed;
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: simulation model requested and found is <%s>",
                       posusbinfoModel->osusbfind.szModelName);
        }
        else
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: simulation model <%s> requested and NOT found; defaulting to model <%s>",
                       m_szSimulationModel, posusbinfoModel->osusbfind.szModelName);
        }
    }
    // Slot 0 is written directly instead of through AddFound. Without a model it holds the zeros
    // left by ClearFound, and the values below are all it gets.
    OsUsbInfo& r = m_aosusbinfoFound[0];
    if (posusbinfoModel)
    {
        std::memcpy(&r, posusbinfoModel, sizeof(OsUsbInfo));
    }
    SStrCpy(r.osusbfind.szDevicefilename, sizeof(r.osusbfind.szDevicefilename), OS_PROBE_SIMFILE);
    SStrCpy(r.osusbfind.szSerialNumber, sizeof(r.osusbfind.szSerialNumber), OS_PROBE_SIMSERIAL);
    r.osusbfind.lRevision = 0;
    r.osusbfind.eosusbversion = 0x200;
    // Replaces the 2 that AddModel stored in the copied model, just as the probe state goes from 1
    // to 2 below.
    r.osusbfind.eosusbconnection = 1;
    r.lProbeState = 2;
    if (r.osusbfind.eosusbwire == OS_USBWIRE_UNDEFINED)
    {
        r.osusbfind.eosusbwire = OS_USBWIRE_USB; // a simulated device is a USB device, also without a model
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: <%s> <%s> 0x%04x <%s> (simulation)", r.osusbfind.szModelName,
               r.osusbfind.szDevicefilename, r.osusbfind.eosusbversion, r.osusbfind.szSerialNumber);
    // GetNext may return either the slot or the chosen record, so the copy is made after the last
    // change to keep the two equal.
    std::memcpy(&m_osusbinfoChosen, &r, sizeof(OsUsbInfo));
    m_iFoundCount = 1;
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe exit...");
    return OS_STS_SUCCESS;
}

bool COsUsbProbeImpl::DeviceIsSound(const OsUsbFind& a_osusbfind, const char* a_szText)
{
    // Empty fields pass, since a device need not have every kind of address. The first rule broken
    // supplies the reason, and later fields are then not checked.
    const char* szWhy = nullptr;
    if (a_osusbfind.szDevicefilename[0] && !DevicefilenameIsSound(a_osusbfind.szDevicefilename))
    {
        szWhy = "device file";
    }
    else if (a_osusbfind.szIpv4[0] && !OsUsbIpv4IsValid(a_osusbfind.szIpv4))
    {
        szWhy = "address";
    }
    else if ((a_osusbfind.szLockPortIn[0] && !OsUsbPortIsValid(a_osusbfind.szLockPortIn)) ||
             (a_osusbfind.szLockPortOut[0] && !OsUsbPortIsValid(a_osusbfind.szLockPortOut)) ||
             (a_osusbfind.szEventPortIn[0] && !OsUsbPortIsValid(a_osusbfind.szEventPortIn)))
    {
        szWhy = "port";
    }
    if (!szWhy)
    {
        return true;
    }
    if (a_szText)
    {
        // The precision bounds how much of a long text reaches the log.
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> malformed device (%s)...<%.256s>", szWhy, a_szText);
    }
    else
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> malformed device (%s)...<%.64s> <%.64s> <%.32s>", szWhy,
               a_osusbfind.szModelName, a_osusbfind.szSerialNumber, a_osusbfind.szDevicefilename);
    }
    return false;
}
