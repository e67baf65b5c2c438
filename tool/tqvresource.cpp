// tqvresource: puts a named resource into a program, library or any file, or
// takes it out again. The build uses it to give the programs their "VERSION",
// "VERSIONSIMPLE" and "BRAND" resources.
//
//   tqvresource FILE NAME TEXT        write TEXT as the resource NAME
//   tqvresource FILE NAME -f SOURCE   write the bytes of the file SOURCE
//   tqvresource FILE NAME -d          remove the resource
//   tqvresource FILE NAME -r          print the resource
#include "os_coscfg.h"
#include "os_cosresource.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The services' built-in arguments text; this tool never starts them.
const char g_szOsServicesArguments[] =
    "<arguments>\n\t<uniquename>tqvresource</uniquename>\n\t<entity>utility</entity>\n</arguments>";

namespace
{
int Usage()
{
    std::fprintf(stderr, "usage: tqvresource FILE NAME (TEXT | -f SOURCE | -d | -r)\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5)
    {
        return Usage();
    }
    const char* szFile = argv[1];
    const char* szName = argv[2];
    const std::string strMode = argv[3];
    COsResource osresource;
    std::vector<char> vchData;
    if (strMode == "-r" && argc == 4)
    {
        uint32_t u32Size = 0;
        EOSSTS eossts = osresource.FileResource(szFile, szName, OS_RESOURCE_TYPE_RCDATA, 0, nullptr, true, &u32Size);
        if (eossts == OS_STS_BUFFERTOOSMALL)
        {
            vchData.resize(u32Size);
            eossts = osresource.FileResource(szFile, szName, OS_RESOURCE_TYPE_RCDATA, u32Size, vchData.data(), true,
                                             &u32Size);
        }
        if (eossts != OS_STS_SUCCESS)
        {
            std::fprintf(stderr, "tqvresource: no resource %s in %s (%d)\n", szName, szFile, static_cast<int>(eossts));
            return 1;
        }
        std::fwrite(vchData.data(), 1, vchData.size(), stdout);
        return 0;
    }
    if (strMode == "-f" && argc == 5)
    {
        std::ifstream stream(argv[4], std::ios::binary);
        if (!stream)
        {
            std::fprintf(stderr, "tqvresource: cannot read %s\n", argv[4]);
            return 1;
        }
        vchData.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    else if (strMode != "-d" && argc == 4)
    {
        vchData.assign(strMode.begin(), strMode.end());
    }
    else if (strMode != "-d")
    {
        return Usage();
    }
    EOSSTS eossts = osresource.FileResource(szFile, szName, OS_RESOURCE_TYPE_RCDATA,
                                            static_cast<uint32_t>(vchData.size()),
                                            vchData.empty() ? nullptr : vchData.data(), true, nullptr);
    if (eossts != OS_STS_SUCCESS)
    {
        std::fprintf(stderr, "tqvresource: writing %s into %s failed (%d)\n", szName, szFile,
                     static_cast<int>(eossts));
        return 1;
    }
    return 0;
}
