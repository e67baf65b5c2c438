// The operator-panel buttons of a USB device: the family's ".buttons" file
// (in the service's "filters" folder) is cleared of buttons whose program or
// owner is gone and handed to the device library as a setocpbuttons
// request; a watch on the folder hands every later change on.
//
// The watch's callback runs on the watch's own thread. It waits for the
// cache's mutex only while the watch is not being closed: the closing runs
// under that mutex and waits for the callback to return.
#include "os_cosmonitorcache.h"
#include "os_cosmonitorcacheimpl.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosxmlvalue.h"

#include <cstring>
#include <new>
#include <string>
#include <strings.h>

namespace
{
#define OS_OCP_PREFIX "usbpnp>>> COsMonitorCache::UpdateOcp(): "

// The sum is cut to its low 16 bits to fit m_u16ButtonsChecksum, which remembers the text last
// handled.
uint16_t Checksum(const std::string& a_strText)
{
    return static_cast<uint16_t>(
        COsMem::OsMemChecksum(a_strText.data(), static_cast<int32_t>(a_strText.size())) & 0xffffu);
}

// A missing or refused value comes back as an empty string, so CheckButtons treats an absent
// element and an empty one alike.
std::string Value(const std::string& a_strButton, const char* a_szOpen, const char* a_szClose)
{
    char szValue[OS_MONITORCACHE_PROGRAMSIZE];
    if (!OsXmlGetValue(a_strButton.c_str(), a_szOpen, a_szClose, szValue, true))
    {
        return "";
    }
    return szValue;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. a_strFind must not be empty, or the loop would never end.
void ReplaceAll(std::string* a_pstrText, const std::string& a_strFind, const std::string& a_strReplace)
{
    for (size_t pos = a_pstrText->find(a_strFind); pos != std::string::npos;
         pos = a_pstrText->find(a_strFind, pos + a_strReplace.size()))
    {
        a_pstrText->replace(pos, a_strFind.size(), a_strReplace);
    }
}

// Empties the buttons whose program or owner no longer exists; true when a
// button is valid (its program exists and its owner is "any" or exists).
bool CheckButtons(std::string* a_pstrText, bool* a_pblChanged)
{
    bool blValid = false;
    size_t pos = 0;
    while (true)
    {
        size_t posOpen = a_pstrText->find("<button>", pos);
        if (posOpen == std::string::npos)
        {
            break;
        }
        size_t posContent = posOpen + std::strlen("<button>");
        size_t posClose = a_pstrText->find("</button>", posContent);
        if (posClose == std::string::npos)
        {
            // A button without its closing tag ends the scan, and the text from there on stays as
            // it is.
            break;
        }
        size_t posAfter = posClose + std::strlen("</button>");
        // The position moves on before the checks, so a skipped button cannot be found again and
        // hold up the loop.
        pos = posAfter;
        // A button too long for the limit neither counts as valid nor is changed.
        if (posClose - posContent >= OS_MONITORCACHE_BUTTONSIZE)
        {
            continue;
        }
        std::string strButton = a_pstrText->substr(posContent, posClose - posContent);
        std::string strProgram = Value(strButton, "<program>", "</program>");
        std::string strOwner = Value(strButton, "<owner>", "</owner>");
        bool blProgram = !strProgram.empty() && OsFileExists(strProgram.c_str());
        bool blOwnerAny = strcasecmp(strOwner.c_str(), "any") == 0;
        // Apart from "any", in whatever case, the owner is a path, and it exists when a file is
        // found there.
        bool blOwner = blOwnerAny || (!strOwner.empty() && OsFileExists(strOwner.c_str()));
        if (blProgram && blOwner)
        {
            blValid = true;
            continue;
        }
        // Stale means that a name is given but leads nowhere. A button with an empty program and
        // the owner "any" is not valid, but it is not stale either, so it is left alone. This also
        // keeps a button emptied earlier from being rewritten on the next pass.
        bool blStale = (!strProgram.empty() && !blProgram) || (!strOwner.empty() && !blOwner);
        if (!blStale)
        {
            continue;
        }
        *a_pblChanged = true;
        // The button's whole line(s): from the start of its line to the end
        // of the line of its closing tag.
        size_t posLine = a_pstrText->rfind('\n', posOpen);
        size_t posStart = posLine == std::string::npos ? posOpen : posLine + 1;
        size_t posEnd = a_pstrText->find('\n', posClose);
        posEnd = posEnd == std::string::npos ? posAfter : posEnd;
        std::string strStretch = a_pstrText->substr(posStart, posEnd - posStart);
        // The emptied button keeps its number and loses its program, owner and text.
        std::string strEmpty = "\t\t<button>\n\t\t\t<buttonnumber>" + Value(strButton, "<buttonnumber>", "</buttonnumber>") +
                               "</buttonnumber>\n\t\t\t<text></text>\n\t\t</button>";
        // The empty form must not be longer than what it replaces. With a one-digit number it
        // takes 73 bytes, so a shorter stretch is left as it stands.
        if (strStretch.size() < OS_MONITORCACHE_BUTTONSIZE && strEmpty.size() <= strStretch.size())
        {
            ReplaceAll(a_pstrText, strStretch, strEmpty);
            // The text may have shrunk, so the scan resumes right behind the emptied button. With
            // a start of 100, an old stretch of 200 bytes and a new one of 73, that is 173; the
            // old position near 300 could skip the buttons that moved forward.
            pos = posStart + strEmpty.size();
        }
    }
    return blValid;
}
} // namespace

// The flag covers two locks at once: with false, neither the cache's mutex nor the device's
// resource lock is taken here.
bool COsMonitorCache::UpdateOcp(bool a_blWithLock)
{
    if (!a_blWithLock)
    {
        return UpdateOcpLocked(false); // the caller holds the cache's mutex
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return UpdateOcpLocked(true);
}

// The cache's mutex must be held. The result is true when the device accepted the buttons or when
// the file is unchanged since the last handover.
bool COsMonitorCache::UpdateOcpLocked(bool a_blWithLock)
{
    if (!m_szXml || !m_szPanelTask)
    {
        return false;
    }
    char szTask[OS_MONITORCACHE_CLOSETASKSIZE];
    if (a_blWithLock)
    {
        OsMonitorTaskFormat(szTask, sizeof(szTask), "resourcelock", "");
        if (!SendOk("resourcelock", szTask, sizeof(szTask), OS_MONITORCACHE_OPENATTEMPTS, OS_MONITORCACHE_OPENDELAYMS,
                    "usbpnp>>> COsMonitorCache::UpdateOcp: "))
        {
            // Without the device's lock nothing is read or sent, and the folder watch is not
            // started either.
            return false;
        }
    }
    bool blResult = false;
    char szFolder[128];
    // If the family lookup fails, the path stays empty and the steps below that test its first
    // character are skipped, but the unlock at the end still runs.
    char szPath[OS_PATH_SIZE] = "";
    if (!OsMonitorFamilyOf(m_szXml, szFolder, sizeof(szFolder)) ||
        !OsMonitorButtonsPath(szPath, sizeof(szPath), szFolder))
    {
        OS_LOG(OS_LOG_ERROR, OS_OCP_PREFIX "bad family name...<%.128s>", szFolder);
    }
    char* szButtons = nullptr;
    // A missing file counts as a failure, yet the watch is still set up below, so a file created
    // later is noticed.
    if (szPath[0] && !OsFileExists(szPath))
    {
        OS_LOG(OS_LOG_DEBUG, OS_OCP_PREFIX "button file not found...<%s>", szPath);
    }
    else if (szPath[0] &&
             (OsLogReadFile(szPath, &szButtons, true, 0, nullptr, OS_MONITORCACHE_BUTTONSLOCKMS) != OS_STS_SUCCESS || !szButtons))
    {
        OS_LOG(OS_LOG_DEBUG, OS_OCP_PREFIX "unable to read button file...<%s>", szPath);
    }
    else if (szPath[0])
    {
        std::string strText = szButtons;
        OS_MEM_FREE(szButtons);
        uint16_t u16Checksum = Checksum(strText);
        if (u16Checksum == m_u16ButtonsChecksum)
        {
            OS_LOG(OS_LOG_DEBUG, OS_OCP_PREFIX "checksums match, we don't have any work to do...");
            blResult = true;
        }
        else
        {
            // The checksum is stored before the outcome is known; the failure branches below set
            // it back to 0.
            m_u16ButtonsChecksum = u16Checksum;
            bool blChanged = false;
            // With no valid button left the file is deleted, but the cleaned text is still sent to
            // the device.
            if (!CheckButtons(&strText, &blChanged))
            {
                EOSSTS eossts = OsFileDelete(szPath, OS_FILETYPE_FILE, false, false);
                if (eossts != OS_STS_SUCCESS)
                {
                    OS_LOG(OS_LOG_ERROR, OS_OCP_PREFIX "OsFileDelete failed...<%s> %d", szPath, static_cast<int>(eossts));
                }
                m_u16ButtonsChecksum = 0;
            }
            else if (blChanged)
            {
                // If the write fails, the checksum of the text as it was read stays in place.
                EOSSTS eossts = OsLogWriteFile(szPath, strText.c_str(), true, true, OS_MONITORCACHE_BUTTONSLOCKMS);
                if (eossts != OS_STS_SUCCESS)
                {
                    OS_LOG(OS_LOG_ERROR, OS_OCP_PREFIX "OsFileWriteFile failed...<%s> %d", szPath,
                           static_cast<int>(eossts));
                }
                else
                {
                    // The watch also reports this write. With the checksum of the new text stored,
                    // that report ends at the comparison above instead of sending the buttons
                    // again.
                    m_u16ButtonsChecksum = Checksum(strText);
                }
            }
            std::string strRequest = std::string(OS_MONITORCACHE_TASKHEAD) + strText + "\n</task>";
            // The tags are renamed in the request alone; the file keeps its own. The closing
            // bracket in the searched "<button>" keeps "<buttonnumber>" from being changed.
            ReplaceAll(&strRequest, "<ocpbuttons>", "<setocpbuttons>");
            ReplaceAll(&strRequest, "</ocpbuttons>", "</setocpbuttons>");
            ReplaceAll(&strRequest, "<button>", "<ocpbuttonitem>");
            ReplaceAll(&strRequest, "</button>", "</ocpbuttonitem>");
            const char* szReply = nullptr;
            // Strictly smaller, because the copy includes the terminating zero.
            if (strRequest.size() < OS_MONITORCACHE_XMLSIZE)
            {
                std::memcpy(m_szPanelTask, strRequest.c_str(), strRequest.size() + 1);
                szReply = SendTask(m_szPanelTask, OS_MONITORCACHE_XMLSIZE, OS_MONITORCACHE_OPENATTEMPTS, OS_MONITORCACHE_OPENDELAYMS);
            }
            blResult = OsDeviceReplyStatus(szReply) == OS_DEVICEREPLY_SUCCESS;
            if (!blResult)
            {
                OS_LOG(OS_LOG_ERROR, OS_OCP_PREFIX "failed...<%s>", szReply ? szReply : "too long");
                // Forgetting the checksum makes the next call try again, even if the file has not
                // changed.
                m_u16ButtonsChecksum = 0;
            }
        }
    }

    // The watch is set up once. If starting it fails, the pointer is null again and a later call
    // makes another attempt.
    if (!m_posfileButtons && szPath[0])
    {
        char szFolderPath[OS_PATH_SIZE];
        SStrCpy(szFolderPath, sizeof(szFolderPath), szPath);
        char* szSlash = std::strrchr(szFolderPath, '/');
        // The path is cut at its last slash, so "/a/filters/x.buttons" gives "/a/filters". A slash
        // in first place would leave an empty folder name and is refused.
        if (!szSlash || szSlash == szFolderPath)
        {
            OS_LOG(OS_LOG_ERROR, OS_OCP_PREFIX "Bad button file path...<%s>", szPath);
        }
        else
        {
            *szSlash = 0;
            m_posfileButtons = new (std::nothrow) COsFile;
            if (!m_posfileButtons)
            {
                OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
            }
            else
            {
                StartButtonsMonitor(szFolderPath);
            }
        }
    }

    // The unlock is sent after failures too, and its own outcome does not change the result.
    if (a_blWithLock)
    {
        OsMonitorTaskFormat(szTask, sizeof(szTask), "resourceunlock", "");
        SendOk("resourceunlock", szTask, sizeof(szTask), OS_MONITORCACHE_OPENATTEMPTS, OS_MONITORCACHE_OPENDELAYMS,
               "usbpnp>>> COsMonitorCache::UpdateOcp: ");
    }
    OS_LOG(OS_LOG_DEBUG, OS_OCP_PREFIX "exit...%d", blResult ? 1 : 0);
    return blResult;
}

int32_t COsMonitorCache::ButtonsChanged(COsFile* a_posfile)
{
    void* pvUser = nullptr;
    if (!a_posfile || a_posfile->MonitorInfo(nullptr, nullptr, 0, nullptr, nullptr, &pvUser) != OS_STS_SUCCESS ||
        !pvUser)
    {
        return 0;
    }
    auto posmonitorcache = static_cast<COsMonitorCache*>(pvUser);
    // The first report arrives on the thread that already holds the mutex, so waiting for it here
    // would never end.
    if (posmonitorcache->m_blButtonsStarting)
    {
        return 0;
    }
    // A plain lock could not be given up. Trying every 20 ms lets the closing flag end the wait.
    while (!posmonitorcache->m_mutex.try_lock())
    {
        if (posmonitorcache->m_blButtonsClosing)
        {
            return 0;
        }
        OS_SLEEP(20);
    }
    std::lock_guard<std::mutex> lock(posmonitorcache->m_mutex, std::adopt_lock);
    if (!posmonitorcache->m_blButtonsClosing)
    {
        // The mutex is already held and is not recursive, so the inner method is called and not
        // UpdateOcp(true).
        posmonitorcache->UpdateOcpLocked(true);
    }
    return 0;
}

void COsMonitorCache::StartButtonsMonitor(const char* a_szFolder)
{
    // The watch reports once at once, on this thread, which holds the
    // cache's mutex and has just handed the file on.
    m_blButtonsStarting = true;
    // The watch keeps a plain pointer to this cache, so it must be closed before the cache is
    // destroyed.
    EOSSTS eossts = m_posfileButtons->MonitorFolder("COsMonitorCache::UpdateOcp(*.buttons)", a_szFolder, "*.buttons",
                                                    &COsMonitorCache::ButtonsChanged, this);
    m_blButtonsStarting = false;
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_DEBUG, OS_OCP_PREFIX "no watch on the buttons folder...<%s>", a_szFolder);
        delete m_posfileButtons;
        m_posfileButtons = nullptr;
    }
}

void COsMonitorCache::CloseButtonsMonitor()
{
    if (!m_posfileButtons)
    {
        return;
    }
    // The flag must be set before the stop: a callback waiting for the mutex held here would
    // otherwise never return, and the stop would wait for it forever.
    m_blButtonsClosing = true;
    m_posfileButtons->MonitorStop();
    delete m_posfileButtons;
    m_posfileButtons = nullptr;
    m_blButtonsClosing = false;
}
