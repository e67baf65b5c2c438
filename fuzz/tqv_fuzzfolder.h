// A private scratch folder for a fuzz program, made once on first use and
// removed with everything in it at exit. It goes on a memory file system
// (/dev/shm) where there is one: writes that flush or sweep their folder
// then cost nothing, and a shared /tmp stays out of the way.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// a_szName names the folder ("<base>/<a_szName>_XXXXXX"); only the first
// call's name counts, as the program has one folder.
inline const std::string& TqvFuzzFolder(const char* a_szName)
{
    static const std::string s_strFolder = [a_szName] {
        for (const char* szBase : {"/dev/shm", "/tmp"})
        {
            std::string strTemplate = std::string(szBase) + "/" + a_szName + "_XXXXXX";
            if (mkdtemp(strTemplate.data()))
            {
                return strTemplate;
            }
        }
        std::abort();
    }();
    static const int s_iAtExit = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(s_strFolder, ec);
    });
    (void)s_iAtExit;
    return s_strFolder;
}
