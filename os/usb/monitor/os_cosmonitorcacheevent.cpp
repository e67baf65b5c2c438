// A pressed button: its definition in the family's ".buttons" file, the
// event in the device's pnp.list slot and in the family's ".events" file,
// and the start of its program; and the user's login state handed to the
// library and into "user.list".
//
// The ".buttons" and ".events" files, the callback texts and the device
// record come from outside (files every user can write, the library):
// family names must be one plain name, button numbers plain digits, and
// program paths go into the event text only with markup bytes replaced.
#include "os_cosmonitorcache.h"
#include "os_cosmonitorcacheimpl.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosusbpnplist.h"
#include "os_cosxmlcdata.h"
#include "os_cosxmlvalue.h"

#include <cstring>
#include <string>

namespace
{
// Room for the ten digits of the largest 32-bit number, 4294967295, plus leading zeros, which
// matter because button numbers are compared as text.
constexpr size_t OS_BUTTONNUMBERSIZE = 16;
constexpr size_t OS_EVENTSSIZE = 512;
constexpr size_t OS_USERTASKSIZE = 512;
constexpr int32_t OS_EVENTS_LOCKMS = 10000;
constexpr int32_t OS_USERLIST_LOCKMS = 5000;

// Empty text fails, so true means at least one digit; a sign, a blank or a point fails too. The
// range is not looked at: where the value itself is needed, SStrToNumber follows.
bool IsDigits(const char* a_szText)
{
    if (!a_szText[0])
    {
        return false;
    }
    for (const char* sz = a_szText; *sz; ++sz)
    {
        if (*sz < '0' || *sz > '9')
        {
            return false;
        }
    }
    return true;
}

} // namespace

// The family is checked before it enters the path, so it can add neither a separator nor a "..".
// With the root "/opt/a" and the family "x" the result is
// "/opt/a/vqscannerservice/filters/x.buttons". The output must hold at least one byte, because a
// failure writes a terminator into it.
bool OsMonitorButtonsPath(char* a_szOut, size_t a_sizetOut, const char* a_szFamily)
{
    const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY) : nullptr;
    if (!szRoot || !szRoot[0] || !OsMonitorFamilyIsValid(a_szFamily) ||
        SStrPrintf(a_szOut, a_sizetOut, "%s/vqscannerservice/filters/%s.buttons", szRoot, a_szFamily) < 0)
    {
        a_szOut[0] = 0;
        return false;
    }
    OsFileNormalizeSlashes(a_szOut, OS_FILE_SEPARATOR);
    return true;
}

// Copies out the content of the first <button> element whose <buttonnumber> equals the reported
// one. The device text gives the family and so the file, the callback text gives the number. With
// usable arguments the output is emptied first, so it is empty text after a false result.
bool COsMonitorCache::ButtonFind(const char* a_szXml, const char* a_szText, char* a_szOut, size_t a_sizetOut)
{
    if (!a_szXml || !a_szText || !a_szOut || a_sizetOut == 0)
    {
        return false;
    }
    a_szOut[0] = 0;
    char szNumber[OS_BUTTONNUMBERSIZE];
    // The number may come in either of two elements; <button> is tried only when <buttonnumber> is
    // missing or empty.
    if (!OsXmlGetValue(a_szText, "<buttonnumber>", "</buttonnumber>", szNumber, false) || !szNumber[0])
    {
        if (!OsXmlGetValue(a_szText, "<button>", "</button>", szNumber, false))
        {
            szNumber[0] = 0;
        }
    }
    // Compared as text, as received ("01" is not "1"); a number that reads
    // as 0, is not plain digits or does not fit 32 bits names no button.
    uint32_t u32Button = 0;
    if (!IsDigits(szNumber) || !SStrToNumber(szNumber, 10, 1, UINT32_MAX, "buttonnumber", &u32Button))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> No match for this button: <%s> <%.256s>", szNumber, a_szText);
        return false;
    }
    char szFolder[128];
    char szPath[OS_PATH_SIZE];
    if (!OsMonitorFamilyOf(a_szXml, szFolder, sizeof(szFolder)) ||
        !OsMonitorButtonsPath(szPath, sizeof(szPath), szFolder))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> bad family name...<%.128s>", szFolder);
        return false;
    }
    char* szButtons = nullptr;
    EOSSTS eossts = OsLogReadFile(szPath, &szButtons, true, 0, nullptr, OS_MONITORCACHE_BUTTONSLOCKMS);
    if (eossts != OS_STS_SUCCESS || !szButtons)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsFileReadFile failed: %d %s", static_cast<int>(eossts), szPath);
        return false;
    }
    // The key includes both tags, so button 1 does not match the definition of button 11.
    const std::string strKey = std::string("<buttonnumber>") + szNumber + "</buttonnumber>";
    bool blFound = false;
    for (const char* szAt = std::strstr(szButtons, "<button>"); szAt && !blFound;
         szAt = std::strstr(szAt + 1, "<button>"))
    {
        const char* szContent = szAt + std::strlen("<button>");
        const char* szEnd = std::strstr(szContent, "</button>");
        // Without an end tag here no later <button> can have one either, so the search ends. It
        // leaves by break and not by return, because the buffer still has to be freed below.
        if (!szEnd)
        {
            break;
        }
        size_t sizetContent = static_cast<size_t>(szEnd - szContent);
        if (sizetContent >= OS_MONITORCACHE_BUTTONSIZE)
        {
            continue; // longer than a definition may be
        }
        std::string strContent(szContent, sizetContent);
        // A matching definition that does not fit the output with its terminator is passed over
        // and the search goes on. ButtonEvent passes a buffer of the size already checked above,
        // so this test matters only for smaller ones.
        if (strContent.find(strKey) != std::string::npos && sizetContent < a_sizetOut)
        {
            std::memcpy(a_szOut, strContent.c_str(), sizetContent + 1);
            blFound = true;
        }
    }
    OS_MEM_FREE(szButtons);
    if (!blFound)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> No match for this button: <%s> <%s>", szNumber, szPath);
    }
    return blFound;
}

// Runs inside the library's callback while ButtonEventCallback holds the registry lock, so the
// destructor waits until it is done. A failed slot update ends the event before the ".events" file
// and the program; a failed ".events" write is only logged and the program may still start.
void COsMonitorCache::ButtonEvent(const char* a_szText, const OsUsbFind* a_posusbfind)
{
    if (!m_szXml)
    {
        return;
    }
    char szButton[OS_MONITORCACHE_BUTTONSIZE];
    if (!ButtonFind(m_szXml, a_szText, szButton, sizeof(szButton)))
    {
        return;
    }
    char szProgram[OS_MONITORCACHE_PROGRAMSIZE];
    char szNumber[OS_BUTTONNUMBERSIZE];
    // A definition without a program is still a valid button: its event goes out with an empty
    // program.
    if (!OsXmlGetValue(szButton, "<program>", "</program>", szProgram, true))
    {
        szProgram[0] = 0;
    }
    // Taken from the definition and checked again, because it goes into the event text unescaped.
    if (!OsXmlGetValue(szButton, "<buttonnumber>", "</buttonnumber>", szNumber, false) || !IsDigits(szNumber))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> bad button number...<%.256s>", szButton);
        return;
    }
    // The program path comes from a file every user can write: no byte of
    // it may end the CDATA section or add markup to the slot's text.
    std::string strProgram;
    OsUsbXmlValue(&strProgram, szProgram, false, "programstart");
    OsTimeRecord timerecord{};
    int64_t i64Seconds = 0;
    OsTimeGetUtc(&timerecord, nullptr);
    OsTimeToTimeT(&timerecord, &i64Seconds);
    std::string strEvents = std::string("<events><button><buttonnumber>") + szNumber +
                            "</buttonnumber><timestamp>" + std::to_string(static_cast<unsigned long long>(i64Seconds)) +
                            "</timestamp><programstart>";
    OsXmlAppendCdata(&strEvents, strProgram);
    strEvents += "</programstart></button></events>";
    // Measured after assembly, since replaced bytes and the CDATA wrapping can lengthen the
    // program. An event of 512 bytes or more is dropped, because a cut one would lose its closing
    // tags.
    if (strEvents.size() >= OS_EVENTSSIZE)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> button event too long...%zu <%.256s>", strEvents.size(), szProgram);
        return;
    }

    char szSlot[16];
    uint32_t u32Slot = 0;
    // A separate flag is kept because 0 cannot mark a missing slot: <slot>0</slot> is a given one.
    // Only without a usable number is the list asked for the device's slot.
    const bool blSlotGiven = OsXmlGetValue(m_szXml, "<slot>", "</slot>", szSlot, false) && IsDigits(szSlot) &&
                             SStrToNumber(szSlot, 10, "slot", &u32Slot);
    if (!blSlotGiven && m_posusbpnplist)
    {
        u32Slot = m_posusbpnplist->GetSlot(m_szXml);
    }
    EOSSTS eossts = m_posusbpnplist ? m_posusbpnplist->UpdateEvents(u32Slot, 0, strEvents.c_str()) : OS_STS_FAILURE;
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> UpdateEvents failed: %d <%u> <%s>", static_cast<int>(eossts), u32Slot,
               strEvents.c_str());
        return;
    }

    // This file is named by the folder of the found device, not by the <folder> of the cache's own
    // text that chose the definition. Without a record or a folder the step is skipped.
    if (a_posusbfind && a_posusbfind->szFolder[0])
    {
        // One byte longer than the field and zeroed, so the name is terminated even when it fills
        // the field.
        char szFolder[sizeof(a_posusbfind->szFolder) + 1] = {};
        std::memcpy(szFolder, a_posusbfind->szFolder, sizeof(a_posusbfind->szFolder));
        char szLists[OS_PATH_SIZE];
        OsUsbListsFolder(szLists, sizeof(szLists), true, false);
        if (!OsMonitorFamilyIsValid(szFolder))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> bad family name...<%.32s>", szFolder);
        }
        else if (szLists[0] && OsFileExists(szLists))
        {
            // Reached only when the lists folder exists; it is not created here, and its absence
            // is not logged.
            char szEvents[OS_PATH_SIZE];
            std::string strName = std::string(szFolder) + ".events";
            OsUsbListsFile(szEvents, sizeof(szEvents), strName.c_str(), true, false);
            eossts = szEvents[0] ? OsLogWriteFile(szEvents, strEvents.c_str(), true, true, OS_EVENTS_LOCKMS)
                                 : OS_STS_FAILURE;
            if (eossts != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsFileWriteFile failed...%d <%s> <%s>", static_cast<int>(eossts),
                       szEvents, strEvents.c_str());
            }
        }
    }

    // The program start gets the definition as read, because the bytes replaced in strProgram were
    // meant for the event text only.
    if (m_u8StartPrograms && OsUsbIsServiceProcess())
    {
        ProgramStart(szButton);
    }
}

// The three texts are taken together or not at all: if one is null, the stored state stays and is
// sent again.
void COsMonitorCache::MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId,
                                         const char* a_szUserName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (a_szLoggedIn && a_szSessionId && a_szUserName)
    {
        SStrCpy(m_szLoggedIn, sizeof(m_szLoggedIn), a_szLoggedIn);
        SStrCpy(m_szSessionId, sizeof(m_szSessionId), a_szSessionId);
        SStrCpy(m_szUserName, sizeof(m_szUserName), a_szUserName);
    }
    UserChangedLocked();
}

// The caller holds m_mutex, as MonitorUserChanged and InitializeEventRoad do. "user.list" is
// written first, with or without a library, and a failed write does not stop the task.
void COsMonitorCache::UserChangedLocked()
{
    char szPath[OS_PATH_SIZE];
    OsUsbListsFile(szPath, sizeof(szPath), "user.list", false, true);
    if (szPath[0])
    {
        // One value per line without a final newline, such as "true\n3\nanna".
        std::string strList = std::string(m_szLoggedIn) + "\n" + m_szSessionId + "\n" + m_szUserName;
        if (OsLogWriteFile(szPath, strList.c_str(), true, false, OS_USERLIST_LOCKMS) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsFileWriteFile failed...<%s>", szPath);
        }
    }
    // InitializeEventRoad sets this byte and the driver road leaves it 0, so a library opened by
    // the latter gets no userchanged task.
    if (!m_u8MonitorBegun)
    {
        return;
    }
    std::string strTask = std::string(OS_MONITORCACHE_TASKHEAD) + "\t<userchanged>\n\t\t<loggedin>";
    // Only the exact text "true" counts as logged in; "True" or "1" is sent as false.
    strTask += std::strcmp(m_szLoggedIn, "true") == 0 ? "true" : "false";
    strTask += "</loggedin>\n\t\t<sessionid>";
    std::string strSession;
    OsUsbXmlValue(&strSession, m_szSessionId, true, "sessionid");
    strTask += strSession + "</sessionid>\n\t\t<username>";
    OsXmlAppendCdata(&strTask, m_szUserName);
    strTask += "</username>\n\t</userchanged>\n</task>";
    char szTask[OS_USERTASKSIZE];
    if (strTask.size() >= sizeof(szTask))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsMonitorCache::MonitorUserChanged: task does not fit...%zu", strTask.size());
        return;
    }
    std::memcpy(szTask, strTask.c_str(), strTask.size() + 1);
    SendOk("userchanged", szTask, sizeof(szTask), OS_MONITORCACHE_OPENATTEMPTS, OS_MONITORCACHE_OPENDELAYMS, "usbpnp>>> COsMonitorCache::MonitorUserChanged: ");
}
