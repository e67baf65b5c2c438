// The events-folder watch of the scanner service: a button pressed on a
// scanner reached through the HTTP channel ends as a ".events" file in the
// lists folder, and this watch starts the program it names.
//
// The lists folder is open to every local user, so a ".events" file is acted
// on only when this account wrote it (owned by it, writable by nobody else),
// only for a program that the family's buttons file names and that no
// ordinary user can have put in place or changed, and the program
// runs as the user of the interactive session with an argument vector,
// never through a shell. Each write of a file (its name, time and size)
// starts its program once.
#include "os_cosmonitorevents.h"

#include "os_cosfile.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosxmlvalue.h"
#include "os_platfileread.h"
#include "os_platprocess.h"
#include "os_platprogramtrust.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{
// Largest ".events" and buttons file read.
constexpr size_t EVENTS_MAX = 64u * 1024u;
constexpr size_t BUTTONS_MAX = 1024u * 1024u;
// A file counts when written at most this many seconds ago.
constexpr int64_t RECENT_SECONDS = 3;
// Writes remembered, so that a second look at the same write starts nothing.
constexpr size_t SEEN_MAX = 256;

// The programs the buttons text names (CDATA removed), slashes normalised.
std::vector<std::string> ButtonPrograms(const std::string& a_strButtons)
{
    std::vector<std::string> vstr;
    std::string str;
    for (const char* sz = OsXmlNextValue(a_strButtons.c_str(), "<program>", "</program>", &str); sz;
         sz = OsXmlNextValue(sz, "<program>", "</program>", &str))
    {
        OsFileNormalizeSlashes(str.data(), '/');
        str.resize(std::strlen(str.c_str()));
        if (!str.empty())
        {
            vstr.push_back(str);
        }
    }
    return vstr;
}

bool ReadCapped(int a_iDirFd, const char* a_szName, size_t a_sizetCap, std::string* a_pstr, struct stat* a_pstat)
{
    const int iFd = openat(a_iDirFd, a_szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (iFd < 0)
    {
        return false;
    }
    struct stat st{};
    const bool blOk = fstat(iFd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= a_sizetCap &&
                      OsPlatReadToEnd(iFd, a_pstr, a_sizetCap);
    close(iFd);
    if (a_pstat)
    {
        *a_pstat = st;
    }
    return blOk;
}
} // namespace

int32_t COsMonitorEvents::Scan(const char* a_szListsFolder, const char* a_szFiltersFolder)
{
    // Both folders lie in the open tree: they are reached level by level,
    // never through a link put in place of them or of a folder on the way.
    const int iDirFd = a_szListsFolder && a_szListsFolder[0] ? OsFileOpenFolder(a_szListsFolder) : -1;
    if (iDirFd < 0)
    {
        return 0;
    }
    const int iFiltersFd = a_szFiltersFolder && a_szFiltersFolder[0] ? OsFileOpenFolder(a_szFiltersFolder) : -1;
    DIR* pdir = fdopendir(dup(iDirFd));
    const int64_t i64Now = static_cast<int64_t>(std::time(nullptr));
    int32_t i32Started = 0;
    while (pdir)
    {
        const dirent* pdirent = readdir(pdir);
        if (!pdirent)
        {
            break;
        }
        const std::string strName = pdirent->d_name;
        const size_t sizetSuffix = strName.size() > 7 ? strName.size() - 7 : 0;
        if (sizetSuffix == 0 || strName.compare(sizetSuffix, 7, ".events") != 0)
        {
            continue;
        }
        std::string strText;
        struct stat st{};
        if (!ReadCapped(iDirFd, strName.c_str(), EVENTS_MAX, &strText, &st))
        {
            continue;
        }
        if (st.st_mtim.tv_sec + RECENT_SECONDS < i64Now)
        {
            continue;
        }
        // Only what this account wrote: another user may plant files here.
        if (st.st_uid != geteuid() || (st.st_mode & 0022) != 0)
        {
            OS_LOG(OS_LOG_ERROR, "events>>> not written by this service, ignored...<%s>", strName.c_str());
            continue;
        }
        const Seen seen{strName, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<uint64_t>(st.st_size)};
        bool blSeen = false;
        for (const Seen& seenOld : m_vseen)
        {
            blSeen = blSeen || (seenOld.strName == seen.strName && seenOld.i64Seconds == seen.i64Seconds &&
                                seenOld.i64Nanoseconds == seen.i64Nanoseconds && seenOld.u64Size == seen.u64Size);
        }
        if (blSeen)
        {
            continue;
        }
        m_vseen.push_back(seen);
        if (m_vseen.size() > SEEN_MAX)
        {
            m_vseen.erase(m_vseen.begin());
        }
        COsJson osjson;
        char szProgram[512] = "";
        if (!osjson.Load(strText.c_str()) || !osjson.GetCheck("program", szProgram, sizeof(szProgram)) ||
            !szProgram[0])
        {
            continue;
        }
        // The family's buttons file must name the program.
        const std::string strFamily = strName.substr(0, sizetSuffix);
        std::string strButtons;
        if (iFiltersFd < 0 || !OsFileIsPlainComponent(strFamily.c_str()) ||
            !ReadCapped(iFiltersFd, (strFamily + ".buttons").c_str(), BUTTONS_MAX, &strButtons, nullptr))
        {
            OS_LOG(OS_LOG_ERROR, "events>>> no buttons file for...<%s>", strName.c_str());
            continue;
        }
        bool blNamed = false;
        for (const std::string& strProgram : ButtonPrograms(strButtons))
        {
            blNamed = blNamed || strProgram == szProgram;
        }
        if (!blNamed || szProgram[0] != '/')
        {
            OS_LOG(OS_LOG_ERROR, "events>>> program not named by the buttons file...<%s> <%s>", strName.c_str(),
                   szProgram);
            continue;
        }
        // The buttons file lies in a folder every user can write: the program
        // it names runs only when no ordinary user can have put it there.
        std::string strWhy;
        if (!OsPlatProgramIsTrusted(szProgram, &strWhy))
        {
            OS_LOG(OS_LOG_ERROR, "events>>> program refused (%s)...<%s>", strWhy.c_str(), szProgram);
            continue;
        }
        uid_t uid = 0;
        gid_t gid = 0;
        if (!OsPlatSessionUserGet(&uid, &gid))
        {
            OS_LOG(OS_LOG_ERROR, "events>>> nobody is logged in, not started...<%s>", szProgram);
            continue;
        }
        OsPlatChildStart osplatchildstart;
        osplatchildstart.szProgram = szProgram;
        osplatchildstart.vstrArgv = {szProgram};
        osplatchildstart.vstrEnv = {"PATH=/usr/local/bin:/usr/bin:/bin"};
        passwd pw{};
        passwd* ppw = nullptr;
        char achPw[4096];
        if (getpwuid_r(uid, &pw, achPw, sizeof(achPw), &ppw) == 0 && ppw)
        {
            osplatchildstart.vstrEnv.push_back(std::string("HOME=") + ppw->pw_dir);
            osplatchildstart.vstrEnv.push_back(std::string("USER=") + ppw->pw_name);
            osplatchildstart.vstrEnv.push_back(std::string("LOGNAME=") + ppw->pw_name);
        }
        osplatchildstart.blAsUser = uid != geteuid();
        osplatchildstart.uid = uid;
        osplatchildstart.gid = gid;
        OsPlatChild osplatchild;
        if (!OsPlatProcessStart(osplatchildstart, &osplatchild))
        {
            OS_LOG(OS_LOG_ERROR, "events>>> start failed...<%s>", szProgram);
            continue;
        }
        OS_LOG(OS_LOG_DEBUG, "events>>> started <%s> for <%s>", szProgram, strName.c_str());
        OsPlatProcessReapLater(&osplatchild);
        ++i32Started;
    }
    if (pdir)
    {
        closedir(pdir);
    }
    if (iFiltersFd >= 0)
    {
        close(iFiltersFd);
    }
    close(iDirFd);
    return i32Started;
}

int32_t OsMonitorEventsCallback(COsFile* a_posfile)
{
    void* pvUser = nullptr;
    a_posfile->MonitorInfo(nullptr, nullptr, 0, nullptr, nullptr, &pvUser);
    COsMonitorEvents* posmonitorevents = static_cast<COsMonitorEvents*>(pvUser);
    if (posmonitorevents)
    {
        posmonitorevents->Scan(posmonitorevents->m_strListsFolder.c_str(),
                               posmonitorevents->m_strFiltersFolder.c_str());
    }
    return 0;
}
