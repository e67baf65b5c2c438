// The USB descriptor reader and the device file name parser on any bytes (a
// device writes its descriptors; a registry value names the file): no input
// makes them read or write outside their buffers, what the reader keeps stays
// within its tables and the endpoint sizes' 11 bits, and an accepted name
// comes back the same from the name made of its number.
#include "os_platusb.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    // An exact-size copy, so that a read past the end is seen.
    std::vector<uint8_t> vu8(a_pu8Data, a_pu8Data + a_sizetData);
    OsPlatUsbDescriptors desc;
    if (OsPlatUsbParseDescriptors(vu8.data(), vu8.size(), &desc))
    {
        if (desc.u8InterfaceCount > OS_PLATUSB_MAX_INTERFACES)
        {
            std::abort();
        }
        for (int i = 0; i < desc.u8InterfaceCount; ++i)
        {
            const OsPlatUsbInterface& interface = desc.ainterface[i];
            if (interface.u8EndpointCount > OS_PLATUSB_MAX_ENDPOINTS)
            {
                std::abort();
            }
            for (int e = 0; e < interface.u8EndpointCount; ++e)
            {
                if (interface.aendpoint[e].u16MaxPacket > 0x7ff || interface.aendpoint[e].u8Type > 3)
                {
                    std::abort();
                }
            }
            OsPlatUsbChannelAlign align;
            OsPlatUsbAlignFromInterface(interface, &align);
        }
    }

    const std::string strName(reinterpret_cast<const char*>(a_pu8Data), a_sizetData);
    uint32_t u32Number = 0;
    int32_t i32Pipe = 0;
    if (OsPlatUsbParseFileName(strName.c_str(), &u32Number, &i32Pipe))
    {
        char sz[32];
        OsPlatUsbFileName(u32Number, sz, sizeof(sz));
        std::string strAgain = sz;
        if (i32Pipe >= 0)
        {
            strAgain += "\\" + std::to_string(i32Pipe);
        }
        uint32_t u32Again = 0;
        int32_t i32Again = 0;
        if (!OsPlatUsbParseFileName(strAgain.c_str(), &u32Again, &i32Again) || u32Again != u32Number ||
            i32Again != i32Pipe || i32Pipe >= OS_PLATUSB_MAX_ENDPOINTS)
        {
            std::abort();
        }
    }
    return 0;
}
