// Finding a template callback "[ns::]Class_Function" in the stored module:
// through a file object of the reader's own, created on first use, whose
// library lookup knows the names under which callbacks are exported.
#include "os_cosxmlimpl.h"

#include "os_cosfile.h"
#include "os_cosfilelibrary.h"
#include "os_coslog.h"

#include <new>

OsXmlCallbackFunction COsXmlImpl::LookupCallback(const char* a_szName)
{
    if (!a_szName)
    {
        return nullptr;
    }
    if (!m_posfile)
    {
        m_posfile = new (std::nothrow) COsFile;
        if (!m_posfile)
        {
            OS_LOG(OS_LOG_WARNING, "OsMemNew failed...%s", a_szName);
            return nullptr;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_posfile),
                   static_cast<int>(sizeof(COsFile)), "COsFile");
    }
    return reinterpret_cast<OsXmlCallbackFunction>(
        m_posfile->SharedLibraryGetProc(a_szName, m_pvModule, OS_LIBRARYPROC_XMLCALLBACK));
}
