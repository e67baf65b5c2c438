// Resource tables read from files of any content: reading the table, every
// block and writing a new block must stay inside the file and never lose its
// bytes.
#include "os_platresource.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    char szPath[] = "/tmp/tqv_fuzz_resource_XXXXXX";
    int iFd = mkstemp(szPath);
    if (iFd < 0)
    {
        return 0;
    }
    if (write(iFd, a_pu8Data, a_sizetData) != static_cast<ssize_t>(a_sizetData))
    {
        close(iFd);
        unlink(szPath);
        return 0;
    }
    close(iFd);
    OsPlatResourceTable table;
    if (OsPlatResourceReadTable(szPath, &table) == OS_PLATRESOURCE_OK)
    {
        if (table.u64Content > a_sizetData)
        {
            abort();
        }
        for (const OsPlatResourceSlot& slot : table.vslot)
        {
            std::vector<uint8_t> vu8;
            OsPlatResourceRead(szPath, slot.strName.c_str(), &vu8);
            if (slot.u64Offset + vu8.size() > a_sizetData)
            {
                abort();
            }
        }
        // A write keeps the file's own content in front.
        if (OsPlatResourceWrite(szPath, "FUZZ", "x", 1) == OS_PLATRESOURCE_OK)
        {
            std::vector<uint8_t> vu8;
            if (OsPlatResourceRead(szPath, "FUZZ", &vu8) != OS_PLATRESOURCE_OK || vu8 != std::vector<uint8_t>{'x'})
            {
                abort();
            }
        }
    }
    unlink(szPath);
    return 0;
}
