// Objects of the device layer are created and deleted with their memory
// trace lines; a failed creation is logged and answered with null.
#pragma once

#include "os_coslog.h"

#include <new>
#include <utility>

#define OS_USB_NEW(T, name, ...) OsUsbNew<T>(__FILE_NAME__, __LINE__, name, ##__VA_ARGS__)
#define OS_USB_DELETE(p) OsUsbDelete(__FILE_NAME__, __LINE__, p)

template <typename T, typename... A>
T* OsUsbNew(const char* a_szFile, int a_iLine, const char* a_szName, A&&... a_args)
{
    T* p = new (std::nothrow) T(std::forward<A>(a_args)...);
    if (!p)
    {
        COsLog::Printf(g_poslog, a_szFile, a_iLine, OS_LOG_ERROR, "OsMemNew failed...");
        return nullptr;
    }
    if (OsLogIsDebug())
    {
        COsLog::Printf(g_poslog, a_szFile, a_iLine, OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s",
                       static_cast<void*>(p), static_cast<int>(sizeof(T)), a_szName);
    }
    return p;
}

template <typename T>
void OsUsbDelete(const char* a_szFile, int a_iLine, T*& a_p)
{
    if (!a_p)
    {
        return;
    }
    if (OsLogIsDebug())
    {
        COsLog::Printf(g_poslog, a_szFile, a_iLine, OS_LOG_DEBUG, "mem>>> addr:%p delete-object",
                       static_cast<void*>(a_p));
    }
    delete a_p;
    a_p = nullptr;
}
