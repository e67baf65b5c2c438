// The two threads of the HTTP channel. "COsUsbHttps::Monitor" takes the
// family's scanner from its ".pnp.list" file, sets up the transport, keeps
// this computer registered and runs the event long poll; "COsUsbHttps::Event"
// turns each received event into the family's ".events" file.
//
// Events come from the network: the text is parsed as JSON, the members this
// computer adds ("timestamp", "username", "program") are dropped from it and
// set once at the top level, and the program comes only from the family's
// buttons file.
#include "os_cosusbhttp.h"

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosxmlvalue.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosusbhttpimpl.h"
#include "os_platclock.h"
#include "os_platfilereplace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Longest event text taken from a scanner.
constexpr size_t EVENT_MAX = 1023;

uint32_t CoolDownMs()
{
    return static_cast<uint32_t>(OsUsbHttpCfgLong(OS_USBHTTP_KEY_POSTCOOLDOWN, 30000));
}

void Wait(COsThread* a_posthread, uint32_t a_u32Ms)
{
    a_posthread->WaitEvent(OsPlatSleepScaleMs(a_u32Ms), __FILE_NAME__, __LINE__);
}

bool Running(COsUsbHttp* a_posusbhttp, COsThread* a_posthread)
{
    return !a_posusbhttp->m_vblStopping && a_posthread->GetCommand() == OS_THREADCOMMAND_RUN;
}

std::string UserName(COsUsbHttp* a_posusbhttp)
{
    std::lock_guard<std::mutex> lockguard(a_posusbhttp->m_mutexUser);
    return a_posusbhttp->m_szUserName;
}

std::string PollPath(COsUsbHttp* a_posusbhttp)
{
    const int64_t i64Timeout = (OsUsbHttpCfgLong(OS_USBHTTP_KEY_TIMEOUTGETEVENT, 35000) - 5000) / 1000;
    return std::string("api/scanner/event?PCID=") + a_posusbhttp->m_szPcid +
           "&EventSeqNum=" + std::to_string(a_posusbhttp->m_u32EventSeqNum.load()) +
           "&Timeout=" + std::to_string(i64Timeout < 0 ? 0 : i64Timeout) + "&LP";
}

// The log-out marker of the scanner service: true while polling must pause.
// The first sighting deletes the registration.
bool LoggedOut(COsUsbHttp* a_posusbhttp, bool* a_pblSeen)
{
    if (OsUsbHttpCfgLong(OS_USBHTTP_KEY_LOGOUTSUPPORTED, 0) == 0 || !a_posusbhttp->m_szLogoutPath[0])
    {
        return false;
    }
    if (!OsFileExists(a_posusbhttp->m_szLogoutPath))
    {
        *a_pblSeen = false;
        return false;
    }
    if (!*a_pblSeen)
    {
        *a_pblSeen = true;
        a_posusbhttp->DeleteApiScannerEvent(0, 1);
    }
    a_posusbhttp->m_blRegister = 1;
    return true;
}

void WatchButtons(COsUsbHttp* a_posusbhttp)
{
    if (a_posusbhttp->m_posfilebuttons && a_posusbhttp->m_szButtonsFolder[0] &&
        a_posusbhttp->m_posfilebuttons->MonitorFolder("COsUsbHttp::MonitorStart(.buttons)",
                                                      a_posusbhttp->m_szButtonsFolder, a_posusbhttp->m_szButtonsName,
                                                      COsUsbHttp::UpdateOcpCallback,
                                                      a_posusbhttp) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "MonitorStart failed...<%s>", a_posusbhttp->m_szButtonsPath);
    }
}

// The members of a JSON object text, each as its name (without quotes) and
// its value as written. False for anything but an object of double-quoted
// member names. The text has passed the JSON reader before.
bool SplitMembers(const std::string& a_strText, std::vector<std::pair<std::string, std::string>>* a_pvmember)
{
    size_t i = 0;
    auto SkipBlanks = [&]() {
        while (i < a_strText.size() && std::strchr(" \t\r\n", a_strText[i]) && a_strText[i])
        {
            ++i;
        }
    };
    auto SkipString = [&]() -> bool {
        if (i >= a_strText.size() || a_strText[i] != '"')
        {
            return false;
        }
        for (++i; i < a_strText.size(); ++i)
        {
            if (a_strText[i] == '\\')
            {
                ++i;
            }
            else if (a_strText[i] == '"')
            {
                ++i;
                return true;
            }
        }
        return false;
    };
    SkipBlanks();
    if (i >= a_strText.size() || a_strText[i] != '{')
    {
        return false;
    }
    ++i;
    SkipBlanks();
    if (i < a_strText.size() && a_strText[i] == '}')
    {
        return true;
    }
    while (i < a_strText.size())
    {
        SkipBlanks();
        const size_t sizetName = i;
        if (!SkipString())
        {
            return false;
        }
        const std::string strName = a_strText.substr(sizetName + 1, i - sizetName - 2);
        SkipBlanks();
        if (i >= a_strText.size() || a_strText[i] != ':')
        {
            return false;
        }
        ++i;
        SkipBlanks();
        const size_t sizetValue = i;
        int iDepth = 0;
        while (i < a_strText.size())
        {
            const char ch = a_strText[i];
            if (ch == '"')
            {
                if (!SkipString())
                {
                    return false;
                }
                continue;
            }
            if (ch == '{' || ch == '[')
            {
                ++iDepth;
            }
            else if (ch == '}' || ch == ']')
            {
                if (iDepth == 0)
                {
                    break;
                }
                --iDepth;
            }
            else if (ch == ',' && iDepth == 0)
            {
                break;
            }
            ++i;
        }
        size_t sizetEnd = i;
        while (sizetEnd > sizetValue && std::strchr(" \t\r\n", a_strText[sizetEnd - 1]))
        {
            --sizetEnd;
        }
        if (sizetEnd == sizetValue || i >= a_strText.size())
        {
            return false;
        }
        a_pvmember->emplace_back(strName, a_strText.substr(sizetValue, sizetEnd - sizetValue));
        if (a_strText[i] == '}')
        {
            return true;
        }
        ++i; // the comma
    }
    return false;
}

// The program of button n in the buttons text, or empty.
std::string ButtonProgram(const char* a_szButtons, long a_lNumber)
{
    if (!a_szButtons || a_lNumber <= 0)
    {
        return std::string();
    }
    const std::string strKey = "<buttonnumber>" + std::to_string(a_lNumber) + "</buttonnumber>";
    const char* szButton = std::strstr(a_szButtons, strKey.c_str());
    std::string strProgram;
    if (!szButton || !OsXmlNextValue(szButton, "<program>", "</program>", &strProgram) || strProgram.size() > 511)
    {
        return std::string();
    }
    OsFileNormalizeSlashes(strProgram.data(), '/');
    strProgram.resize(std::strlen(strProgram.c_str()));
    return strProgram;
}

// Replaces the ".events" file whole with a file that only this account may
// write, so that its reader can tell it from one another user planted.
bool WriteEvents(const char* a_szPath, const std::string& a_strText)
{
    COsPlatFileReplace osplatfilereplace;
    if (!OsFileReplaceBegin(&osplatfilereplace, a_szPath, 0644))
    {
        return false;
    }
    if (fchmod(osplatfilereplace.Fd(), 0644) != 0 || !osplatfilereplace.WriteAll(a_strText.data(), a_strText.size()))
    {
        return false;
    }
    return osplatfilereplace.Commit();
}
} // namespace

bool COsUsbHttp::EventText(const char* a_szEvent, const char* a_szButtons, uint64_t a_u64Now, std::string* a_pstrOut)
{
    a_pstrOut->clear();
    if (!a_szEvent || std::strlen(a_szEvent) > EVENT_MAX || !std::strchr(a_szEvent, '{'))
    {
        return false;
    }
    COsJson osjson;
    std::vector<std::pair<std::string, std::string>> vmember;
    if (!osjson.Load(a_szEvent) || !SplitMembers(a_szEvent, &vmember))
    {
        OS_LOG(OS_LOG_ERROR, "event>>> event text refused...<%s>", a_szEvent);
        return false;
    }
    char szEvent[32] = "";
    std::string strProgram;
    if (osjson.GetCheck("Event", szEvent, sizeof(szEvent)))
    {
        // An event by name ("monitoring") names no button and is no refused number.
        long lNumber = 0;
        if (szEvent[0] >= '0' && szEvent[0] <= '9' && SStrToNumber(szEvent, 10, "Event", &lNumber))
        {
            strProgram = ButtonProgram(a_szButtons, lNumber);
        }
    }
    std::string str = "{\"timestamp\":\"" + std::to_string(a_u64Now) + "\",\"username\":\"" +
                      OsUsbHttpJsonEscape(UserName(this).c_str()) + "\"";
    if (!strProgram.empty())
    {
        str += ",\"program\":\"" + OsUsbHttpJsonEscape(strProgram.c_str()) + "\"";
    }
    for (const auto& member : vmember)
    {
        if (member.first == "timestamp" || member.first == "username" || member.first == "program")
        {
            continue; // set here only
        }
        str += ",\"" + member.first + "\":" + member.second;
    }
    str += "}";
    *a_pstrOut = std::move(str);
    return true;
}

int32_t COsUsbHttp::MonitorThread(COsThread* a_posthread)
{
    static_cast<COsUsbHttp*>(a_posthread->GetArg())->Monitor(a_posthread);
    return 0;
}

int32_t COsUsbHttp::EventThread(COsThread* a_posthread)
{
    static_cast<COsUsbHttp*>(a_posthread->GetArg())->Event(a_posthread);
    return 0;
}

void COsUsbHttp::Monitor(COsThread* a_posthread)
{
    while (Running(this, a_posthread))
    {
        char* szList = nullptr;
        size_t sizetList = 0;
        const EOSSTS eosstsRead = OsLogReadFile(m_szPnpListPath, &szList, true, 0, &sizetList, 10000);
        std::string strList = (eosstsRead == OS_STS_SUCCESS && szList) ? std::string(szList, sizetList) : "";
        if (szList)
        {
            OS_MEM_FREE(szList);
        }
        bool blFound = false;
        if (strList.size() >= 32)
        {
            COsDeviceList osdevicelist;
            if (osdevicelist.Load(false, strList.c_str()) != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
                m_stsMonitor = 1;
                break;
            }
            OsUsbFind* posusbfind = osdevicelist.LinkGetFirstAndLock("COsUsbHttp::Monitor", __FILE_NAME__, __LINE__);
            if (posusbfind)
            {
                m_osusbfind = OsUsbFind{};
                OsUsbFindCopy(&m_osusbfind, posusbfind);
                blFound = true;
            }
            osdevicelist.LinkUnlock();
        }
        if (!blFound)
        {
            m_stsMonitor = 0; // the start does not wait for a device
            Wait(a_posthread, 5000);
            continue;
        }
        EOSSTS eossts = OS_STS_SUCCESS;
        if (m_osusbfind.eosusbwire == OS_USBWIRE_USB)
        {
            eossts = MonitorUsbStart(a_posthread);
            if (eossts == OS_STS_UPDATE)
            {
                OS_LOG(OS_LOG_DEBUG, "event>>> .filter has been updated...");
            }
            else if (eossts == OS_STS_DISCONNECTED)
            {
                OS_LOG(OS_LOG_DEBUG, "event>>> offline...");
            }
        }
        else
        {
            eossts = MonitorNetwork(a_posthread);
        }
        if (eossts != OS_STS_SUCCESS)
        {
            break;
        }
    }
    if (m_stsMonitor == 11)
    {
        m_stsMonitor = 0;
    }
    else if (m_stsMonitor != 1)
    {
        m_stsMonitor = 0;
    }
}

EOSSTS COsUsbHttp::MonitorUsbStart(COsThread* a_posthread)
{
    SStrCpy(m_szBaseUrl, sizeof(m_szBaseUrl), "http://usb");
    if (UsbOpen() != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "UsbOpen failed...");
        m_stsMonitor = 1;
        return OS_STS_DISCONNECTED;
    }
    m_stsMonitor = 0;
    HttpTest();
    if (GetApiConfigSettings(1) == OS_STS_UPDATE)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> .filter file updated, wait to be killed...");
        Wait(a_posthread, 5000);
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> done waiting...");
        return OS_STS_UPDATE;
    }
    WatchButtons(this);
    m_blRegister = 1;
    return MonitorUsb(a_posthread);
}

EOSSTS COsUsbHttp::MonitorUsb(COsThread* a_posthread)
{
    EOSSTS eosstsResult = OS_STS_FAILURE;
    bool blUserWasThere = true;
    bool blLogoutSeen = false;
    bool blEnd = false;
    while (!blEnd && Running(this, a_posthread))
    {
        if (LoggedOut(this, &blLogoutSeen))
        {
            Wait(a_posthread, CoolDownMs());
            continue;
        }
        if (UserName(this).empty())
        {
            if (blUserWasThere)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "event>>> we think our user just disconnected...");
                DeleteApiScannerEvent(0, 1);
                blUserWasThere = false;
            }
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> waiting for a username...");
            m_blRegister = 1;
            Wait(a_posthread, CoolDownMs());
            continue;
        }
        blUserWasThere = true;
        if (m_blRegister)
        {
            eosstsResult = DeleteApiScannerEvent(1, 1);
            if (eosstsResult == OS_STS_NOTOWNER)
            {
                Wait(a_posthread, CoolDownMs());
                continue;
            }
            m_blRegister = 0;
            eosstsResult = PostApiScannerEvent(1, 1);
            if (eosstsResult != OS_STS_SUCCESS)
            {
                m_blRegister = 1;
                Wait(a_posthread, CoolDownMs());
                continue;
            }
        }
        if (!Running(this, a_posthread))
        {
            break;
        }

        const std::string strUrl = std::string(m_szBaseUrl) + "/" + PollPath(this);
        const int32_t i32Timeout = static_cast<int32_t>(OsUsbHttpCfgLong(OS_USBHTTP_KEY_TIMEOUTGETEVENT, 35000));
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> req <GET> <%s> <%d>", strUrl.c_str(), i32Timeout - 5000);
        std::string strFrame;
        if (!OsUsbHttpFrameBuild(&strFrame, "GET", strUrl.c_str(), nullptr, 0, OS_USBHTTP_FRAME_EVENT))
        {
            eosstsResult = OS_STS_DISCONNECTED;
            break;
        }
        {
            std::lock_guard<std::mutex> lockguard(m_lockUsbWrite);
            const EOSSTS eosstsWrite = m_posusbhttppipes->Write(strFrame.data(), strFrame.size(), i32Timeout);
            if (eosstsWrite != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "event>>> rsp <writefile failed> %u", static_cast<uint32_t>(eosstsWrite));
                eosstsResult = OS_STS_DISCONNECTED;
                break;
            }
        }
        // Frames until this poll is answered; replies to other threads'
        // requests come in between.
        for (;;)
        {
            OsUsbHttpFrameIn osusbhttpframein;
            const EOSSTS eossts = OsUsbHttpReadFrame(this, i32Timeout, true, &osusbhttpframein);
            if (eossts == OS_STS_UPDATE || eossts == OS_STS_TIMEOUT)
            {
                break; // next pass: renew or poll again
            }
            if (eossts != OS_STS_SUCCESS)
            {
                eosstsResult = eossts;
                blEnd = true;
                break;
            }
            const int32_t i32Status = osusbhttpframein.parts.i32Status;
            const std::string& strBody = osusbhttpframein.parts.strBody;
            const char chType = osusbhttpframein.chType;
            if (i32Status == 200)
            {
                if (chType == OS_USBHTTP_FRAME_EVENT)
                {
                    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <%d> <%u> <%s>", 200,
                               static_cast<uint32_t>(strBody.size()), OsUsbHttpMaskSecrets(strBody.c_str()).c_str());
                    OsUsbHttpQueue(this, false, 200, strBody);
                    break;
                }
                if (chType >= '0' && chType <= '9')
                {
                    OsUsbHttpQueue(this, true, 200, strBody);
                    continue;
                }
                OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <%u> <unrecognized reply - 0x%x> <%s>",
                           static_cast<uint32_t>(strBody.size()), static_cast<unsigned>(chType) & 0xff,
                           OsUsbHttpMaskSecrets(strBody.c_str()).c_str());
                m_blRegister = 1;
                break;
            }
            if (chType >= '0' && chType <= '9')
            {
                // A refused request of another thread: hand it its status.
                OsUsbHttpQueue(this, true, static_cast<uint32_t>(i32Status), strBody);
                continue;
            }
            if (i32Status == 408)
            {
                break;
            }
            if (i32Status == 429)
            {
                // Busy: cool down and poll again rather than give up the channel.
                OS_LOG(OS_LOG_ERROR, "event>>> rsp <busy> 429, cooling down");
                Wait(a_posthread, CoolDownMs());
                break;
            }
            if (i32Status == 403)
            {
                eosstsResult = OS_STS_NOTOWNER;
                blEnd = true;
                break;
            }
            m_blRegister = 1;
            break;
        }
    }
    DeleteApiScannerEvent(0, 0);
    return eosstsResult;
}

EOSSTS COsUsbHttp::MonitorNetwork(COsThread* a_posthread)
{
    SStrCpy(m_szBaseUrl, sizeof(m_szBaseUrl), OsUsbHttpBaseUrl(m_osusbfind.szHost).c_str());
    COsSocket* possocket = new (std::nothrow) COsSocket();
    if (!possocket)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        m_stsMonitor = 0;
        return OS_STS_FAILURE;
    }
    delete m_possocket;
    m_possocket = possocket;
    HttpTest();
    if (!m_vblStopping)
    {
        GetApiConfigSettings(0);
        m_stsMonitor = 0;
        WatchButtons(this);
        Wait(a_posthread, static_cast<uint32_t>(OsUsbHttpCfgLong(OS_USBHTTP_KEY_SETTLING, 2000)));
        m_blRegister = 1;
    }
    m_stsMonitor = 0;
    bool blLogoutSeen = false;
    while (Running(this, a_posthread))
    {
        if (LoggedOut(this, &blLogoutSeen))
        {
            Wait(a_posthread, CoolDownMs());
            continue;
        }
        if (UserName(this).empty())
        {
            m_blRegister = 1;
            Wait(a_posthread, CoolDownMs());
            continue;
        }
        if (m_blRegister)
        {
            m_blRegister = 0;
            if (DeleteApiScannerEvent(0, 1) == OS_STS_NOTOWNER || PostApiScannerEvent(1, 1) != OS_STS_SUCCESS)
            {
                m_blRegister = 1;
                Wait(a_posthread, CoolDownMs());
                continue;
            }
        }
        const std::string strUrl = std::string(m_szBaseUrl) + "/" + PollPath(this);
        const int32_t i32Timeout = static_cast<int32_t>(OsUsbHttpCfgLong(OS_USBHTTP_KEY_TIMEOUTGETEVENT, 35000));
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> req <GET> <%s> <%d>", strUrl.c_str(), i32Timeout);
        char* szReply = nullptr;
        uint32_t u32Reply = 0;
        int32_t i32Status = 0;
        const EOSSTS eossts = m_possocket->HttpRequest(strUrl.c_str(), "GET", nullptr, 0, &szReply, &u32Reply,
                                                       i32Timeout, 0, 0, &i32Status);
        std::string strReply = szReply ? std::string(szReply, u32Reply) : std::string();
        if (szReply)
        {
            OS_MEM_FREE(szReply);
        }
        if (!Running(this, a_posthread))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <cancel>");
            break;
        }
        if (eossts != OS_STS_SUCCESS || strReply.empty())
        {
            // A cancelled poll (buttons change, log-out) comes here too.
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <nodata> <%d> <%u>", static_cast<int>(eossts), u32Reply);
            if (i32Status == 408)
            {
                continue;
            }
            Wait(a_posthread, static_cast<uint32_t>(OsUsbHttpCfgLong(OS_USBHTTP_KEY_WAITING, 5000)));
            continue;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <%s>", OsUsbHttpMaskSecrets(strReply.c_str()).c_str());
        if (i32Status == 200)
        {
            if (strReply.find("EventSeqNum") != std::string::npos)
            {
                OsUsbHttpTakeSeqNum(this, strReply, false);
            }
            OsUsbHttpQueue(this, false, 200, strReply);
            continue;
        }
        if (i32Status == 403)
        {
            break;
        }
        if (i32Status == 408)
        {
            continue;
        }
        if (i32Status == 429)
        {
            Wait(a_posthread, CoolDownMs());
            continue;
        }
        m_blRegister = 1;
    }
    DeleteApiScannerEvent(0, 1);
    return OS_STS_DISCONNECTED;
}

void COsUsbHttp::Event(COsThread* a_posthread)
{
    m_stsEvent = 0;
    while (a_posthread->GetCommand() == OS_THREADCOMMAND_RUN)
    {
        a_posthread->WaitEvent(OS_THREAD_INFINITE, __FILE_NAME__, __LINE__);
        if (a_posthread->GetCommand() != OS_THREADCOMMAND_RUN)
        {
            break;
        }
        // Every queued entry on each wake: the wake is consumed once.
        for (;;)
        {
            OsUsbHttpReply osusbhttpreply;
            {
                std::lock_guard<std::mutex> lockguard(m_mutexQueues);
                if (m_dequeUnsolicited.empty())
                {
                    break;
                }
                osusbhttpreply = std::move(m_dequeUnsolicited.front());
                m_dequeUnsolicited.pop_front();
            }
            char* szButtons = nullptr;
            size_t sizetButtons = 0;
            if (m_szButtonsPath[0])
            {
                OsLogReadFile(m_szButtonsPath, &szButtons, true, 0, &sizetButtons, 3000);
            }
            std::string strText;
            const bool blText = EventText(osusbhttpreply.strText.c_str(), szButtons,
                                          static_cast<uint64_t>(std::time(nullptr)), &strText);
            if (szButtons)
            {
                OS_MEM_FREE(szButtons);
            }
            if (!blText || !m_szEventsPath[0])
            {
                continue;
            }
            if (!WriteEvents(m_szEventsPath, strText))
            {
                OS_LOG(OS_LOG_ERROR, "OsFileWriteFile failed...<%s> %s", m_szEventsPath, std::strerror(errno));
                continue;
            }
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> COsMonitorCache::ButtonEvent: <%s> <%s>", m_szEventsPath,
                       strText.c_str());
        }
    }
}
