// First form of the memory manager: zero-filled runtime-heap blocks, so that
// every buffer already passes through OsMemAlloc and OsMemFree.
#include "os_cosmem.h"

#include <cstdlib>
#include <new>

COsMem* g_posmem = nullptr;

class COsMemImpl
{
public:
    int32_t m_i32Method = OS_MEM_METHOD_GLOBALALLOC;
    int32_t m_i32Release = 1;
};

COsMem::COsMem(int32_t a_i32Method, int32_t a_i32Release) : m_posmemimpl(nullptr)
{
    g_posmem = this;
    m_posmemimpl = new (std::nothrow) COsMemImpl;
    if (m_posmemimpl)
    {
        m_posmemimpl->m_i32Method = a_i32Method;
        m_posmemimpl->m_i32Release = a_i32Release;
    }
}

COsMem::~COsMem()
{
    delete m_posmemimpl;
    m_posmemimpl = nullptr;
    if (g_posmem == this)
    {
        g_posmem = nullptr;
    }
}

void* COsMem::Alloc(size_t a_sizetBytes, const char*, int, uint32_t, int, const char*)
{
    return std::calloc(1, a_sizetBytes ? a_sizetBytes : 1);
}

void COsMem::Free(void* a_pvBlock, const char*, int, uint32_t, int)
{
    std::free(a_pvBlock);
}

int32_t COsMem::GetMethod() const
{
    return m_posmemimpl ? m_posmemimpl->m_i32Method : 0;
}

void* OsMemAlloc(size_t a_sizetBytes, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock,
                 const char* a_szName)
{
    if (g_posmem)
    {
        return g_posmem->Alloc(a_sizetBytes, a_szFile, a_iLine, a_u32Flags, a_iLock, a_szName);
    }
    return std::calloc(1, a_sizetBytes ? a_sizetBytes : 1);
}

void OsMemFree(void* a_pvBlock, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock)
{
    if (g_posmem)
    {
        g_posmem->Free(a_pvBlock, a_szFile, a_iLine, a_u32Flags, a_iLock);
        return;
    }
    std::free(a_pvBlock);
}
