// Text conversion between UTF-8 and UTF-16, and the language table.
#pragma once

#include "os_types.h"

class COsLocaleImpl;

class COsLocale
{
public:
    COsLocale();
    ~COsLocale();
    COsLocale(const COsLocale&) = delete;
    COsLocale& operator=(const COsLocale&) = delete;

    COsLocaleImpl* m_poslocaleimpl;
};

// The process-wide text-conversion object; null before OsServicesStart and after OsServicesStop.
extern COsLocale* g_poslocale;
