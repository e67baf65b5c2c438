#include "os_coslocale.h"

#include <new>

COsLocale* g_poslocale = nullptr;

class COsLocaleImpl
{
};

COsLocale::COsLocale() : m_poslocaleimpl(new (std::nothrow) COsLocaleImpl)
{
}

COsLocale::~COsLocale()
{
    delete m_poslocaleimpl;
    m_poslocaleimpl = nullptr;
}
