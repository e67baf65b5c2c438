#include "os_platfileread.h"

#include <unistd.h>

#include <cerrno>

bool OsPlatReadToEnd(int a_iFd, std::string* a_pstr, size_t a_sizetMax)
{
    char ach[4096];
    for (;;)
    {
        ssize_t sszRead = read(a_iFd, ach, sizeof(ach));
        if (sszRead < 0 && errno == EINTR)
        {
            continue;
        }
        if (sszRead <= 0)
        {
            return true;
        }
        a_pstr->append(ach, static_cast<size_t>(sszRead));
        if (a_pstr->size() > a_sizetMax)
        {
            return false;
        }
    }
}
