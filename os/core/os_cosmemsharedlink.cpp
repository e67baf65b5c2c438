// The link of an anonymous section: a short text at the start of a named
// file that tells other processes which process holds the section and under
// which descriptor. The file sits in a folder every local user can write, so
// the text is outside input: every number is checked, the creating process
// must belong to the owner of the link file, and the section must be at
// least as large as the link says.
#include "os_cosmemshared.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platsection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{
// The hexadecimal (or, with a_iBase 10, decimal) number behind the tag: 0
// when the tag is missing (*a_pblFound false) or the number is not a whole
// positive one up to the limit.
uint64_t Field(const char* a_szText, const char* a_szTag, int a_iBase, uint64_t a_u64Max, bool* a_pblFound)
{
    const char* sz = std::strstr(a_szText, a_szTag);
    *a_pblFound = sz != nullptr;
    if (!sz)
    {
        return 0;
    }
    sz += std::strlen(a_szTag);
    // The number ends at the closing tag.
    uint64_t u64 = 0;
    const char* szEnd = nullptr;
    if (!SStrToNumber(sz, a_iBase, 0, a_u64Max, a_szTag, &u64, &szEnd) || *szEnd != '<')
    {
        return 0;
    }
    return u64;
}
} // namespace

int OsMemSharedLinkFormat(char* a_szOut, size_t a_sizetOut, uint64_t a_u64Pid, int a_iSection, uint64_t a_u64Size)
{
    char szLink[2 * OS_SHARED_LINKSIZE];
    int iLength = SStrPrintf(szLink, sizeof(szLink),
                             "<osmem>\n\t<pid>%llx</pid>\t<maphandle>%p</maphandle>\n<maxsize>%d</maxsize></osmem>\n",
                             static_cast<unsigned long long>(a_u64Pid),
                             reinterpret_cast<void*>(static_cast<intptr_t>(a_iSection)),
                             static_cast<int>(a_u64Size));
    if (iLength < 0 || static_cast<size_t>(iLength) >= OS_SHARED_LINKSIZE || static_cast<size_t>(iLength) >= a_sizetOut)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> requested XML link is too large...<%s> %d %d", szLink, iLength,
               static_cast<int>(OS_SHARED_LINKSIZE));
        return -1;
    }
    std::memcpy(a_szOut, szLink, static_cast<size_t>(iLength) + 1);
    return iLength;
}

int OsMemSharedLinkOpen(const char* a_szText, const char* a_szName, int a_iFile, bool a_blWritable,
                        uint64_t* a_pu64Size)
{
    struct Wanted
    {
        const char* szTag;
        const char* szWord;
        int iBase;
        uint64_t u64Max;
    };
    static const Wanted s_awanted[3] = {{"<pid>", "pid", 16, INT32_MAX},
                                        {"<maphandle>", "maphandle", 16, INT32_MAX},
                                        {"<maxsize>", "maxsize", 10, OS_SHARED_MAXSIZE}};
    uint64_t au64[3] = {};
    for (int i = 0; i < 3; ++i)
    {
        bool blFound = false;
        au64[i] = Field(a_szText, s_awanted[i].szTag, s_awanted[i].iBase, s_awanted[i].u64Max, &blFound);
        if (!blFound)
        {
            OS_LOG(OS_LOG_WARNING, "mem>>> failed to find the %s...<%s> <%s>", s_awanted[i].szWord, a_szName, a_szText);
            return -1;
        }
        if (au64[i] == 0)
        {
            OS_LOG(OS_LOG_WARNING, "mem>>> failed to convert %s...<%s> <%s>", s_awanted[i].szWord, a_szName, a_szText);
            return -1;
        }
    }
    // The creating process must belong to whoever wrote the link file: a link
    // planted by another user would otherwise hand us that user's choice of
    // object in any process they can name.
    struct stat stLink;
    if (fstat(a_iFile, &stLink) != 0)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> OpenProcess failed...<%s> <%s>", a_szName, a_szText);
        return -1;
    }
    eosplatsectionopen eosplatsectionopen = OS_PLATSECTION_OPENED;
    int iSection = OsPlatSectionOpenFromProcess(static_cast<pid_t>(au64[0]), static_cast<int>(au64[1]), stLink.st_uid,
                                                a_blWritable, &eosplatsectionopen);
    if (iSection < 0)
    {
        if (eosplatsectionopen == OS_PLATSECTION_OWNER)
        {
            OS_LOG(OS_LOG_WARNING, "mem>>> link refused, its process belongs to another user than the file...<%s>",
                   a_szName);
        }
        else if (eosplatsectionopen == OS_PLATSECTION_UNSEALED)
        {
            OS_LOG(OS_LOG_WARNING, "mem>>> link refused, the section is not sealed against shrinking...<%s>", a_szName);
        }
        OS_LOG(OS_LOG_WARNING,
               eosplatsectionopen <= OS_PLATSECTION_OWNER ? "mem>>> OpenProcess failed...<%s> <%s>"
                                                          : "mem>>> DuplicateHandle failed...<%s> <%s>",
               a_szName, a_szText);
        return -1;
    }
    // A view past the section's end would fault on first touch.
    struct stat stSection = {};
    if (fstat(iSection, &stSection) != 0 || static_cast<uint64_t>(stSection.st_size) < au64[2])
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> link refused, the section is shorter than the link says...<%s> %lld %llu",
               a_szName, static_cast<long long>(stSection.st_size), static_cast<unsigned long long>(au64[2]));
        close(iSection);
        return -1;
    }
    *a_pu64Size = au64[2];
    return iSection;
}
