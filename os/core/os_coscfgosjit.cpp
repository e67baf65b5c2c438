// The plug-in "osjit": a scanner family's library that the configuration
// opens on request, greets with an <interfaceopen> task through its entry
// OsjitEntry and says goodbye to with an <interfaceclose> task when the
// configuration ends. The library runs inside the process, so it is taken
// only from the trusted folders (os_platlibrary.h): beside the program, or in
// the model's "lib" folder under the system folder.
#include "os_coscfgimpl.h"

#include "os_coscfglayoutpath.h"
#include "os_cosfile.h"
#include "os_cosfilelibrary.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosxmltask.h"
#include "os_platlibrary.h"

#include <cstring>
#include <new>

namespace
{
using OsjitEntryProc = const char* (*)(const char* a_szTask);

constexpr size_t s_sizetReply = 2048;
constexpr char s_szInterfaceClose[] = "<task><interfaceclose></interfaceclose></task>";

// Loads the plug-in from the folder: true when it is held.
bool LoadFrom(COsFile* a_posfile, const char* a_szFolder)
{
    char szPath[OS_PATH_SIZE];
    if (!a_szFolder[0] || !OsCfgLayoutJoin(szPath, a_szFolder, OsPlatLibraryFileName("osjit").c_str()))
    {
        return false;
    }
    return a_posfile->SharedLibraryLoad(szPath, OS_FILEOPEN_CREATE, nullptr, 0) == OS_STS_SUCCESS;
}
} // namespace

const char* COsCfg::OsCfgOsjitOpen()
{
    if (!m_poscfgimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return nullptr;
    }
    return m_poscfgimpl->OsjitOpen();
}

const char* COsCfgImpl::OsjitOpen()
{
    if (m_szOsjitReply)
    {
        return m_szOsjitReply;
    }
    m_szOsjitReply = static_cast<char*>(OS_MEM_ALLOC(s_sizetReply));
    if (!m_szOsjitReply)
    {
        OS_LOG(OS_LOG_WARNING, "allocation failed...");
        return nullptr;
    }
    m_szOsjitReply[0] = 0;
    m_posfileOsjit = new (std::nothrow) COsFile;
    if (!m_posfileOsjit)
    {
        OS_LOG(OS_LOG_WARNING, "allocation failed...");
        OsjitClose();
        return nullptr;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_posfileOsjit),
               static_cast<int>(sizeof(COsFile)), "COsFile");

    // Beside the program first, then in the model's library folder.
    char szBeside[OS_PATH_SIZE];
    SStrCpy(szBeside, sizeof(szBeside), Get(OS_CFGSECTION_MAIN, OS_CFGKEY_DRIVERPATH));
    char* szSlash = std::strrchr(szBeside, OS_FILE_SEPARATOR);
    if (szSlash)
    {
        szSlash[szSlash == szBeside ? 1 : 0] = 0;
    }
    bool blLoaded = szSlash && LoadFrom(m_posfileOsjit, szBeside);
    if (!blLoaded)
    {
        char szModel[OS_PATH_SIZE];
        blLoaded = OsCfgLayoutJoin(szModel, Get(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY),
                                   Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORY)) &&
                   OsCfgLayoutJoin(szModel, szModel, "lib") && LoadFrom(m_posfileOsjit, szModel);
    }
    if (blLoaded)
    {
        m_pfnOsjitEntry = m_posfileOsjit->SharedLibraryGetProc("OsjitEntry", OS_LIBRARY_HELD, OS_LIBRARYPROC_PLAIN);
        if (!m_pfnOsjitEntry)
        {
            OS_LOG(OS_LOG_WARNING, "SharedLibraryGetProc failed...");
            OsjitClose();
            return nullptr;
        }
        COsXmlTask osxmltask(nullptr, 65536);
        osxmltask.TaskBegin(1, 0, nullptr);
        osxmltask.TagOpen("interfaceopen", 1);
        osxmltask.TagClose("interfaceopen");
        osxmltask.TaskEnd();
        const char* szReply = reinterpret_cast<OsjitEntryProc>(m_pfnOsjitEntry)(osxmltask.GetXmlTask());
        size_t sizetReply = szReply ? strnlen(szReply, s_sizetReply) : 0;
        if (sizetReply >= s_sizetReply - 1)
        {
            // A reply cut short would read as something the plug-in never said.
            OS_LOG(OS_LOG_WARNING, "osjit>>> the reply does not fit %u characters...",
                   static_cast<unsigned>(s_sizetReply - 1));
            OsjitClose();
            return nullptr;
        }
        std::memcpy(m_szOsjitReply, szReply ? szReply : "", sizetReply);
        m_szOsjitReply[sizetReply] = 0;
    }
    if (!m_szOsjitReply[0])
    {
        SStrCpy(m_szOsjitReply, s_sizetReply, OsXmlTaskReplySuccess());
    }
    return m_szOsjitReply;
}

void COsCfgImpl::OsjitClose()
{
    if (m_posfileOsjit && m_pfnOsjitEntry)
    {
        reinterpret_cast<OsjitEntryProc>(m_pfnOsjitEntry)(s_szInterfaceClose);
    }
    m_pfnOsjitEntry = nullptr;
    if (m_posfileOsjit)
    {
        m_posfileOsjit->SharedLibraryFree();
        delete m_posfileOsjit;
        m_posfileOsjit = nullptr;
    }
    if (m_szOsjitReply)
    {
        OS_MEM_FREE(m_szOsjitReply);
        m_szOsjitReply = nullptr;
    }
}
