/*
 * Turns the raw descriptor bytes of a device into plain fields. The 18-byte device descriptor is
 * read first, then a walk goes over the descriptors behind it, each step as long as the
 * descriptor's own length byte says. Interfaces go into a fixed table as they come, and an
 * endpoint is filed under the interface met last. A small helper maps a packet size to a speed
 * code. No state is kept between calls.
 */
#include "os_platusbdesc.h"

#include <cstring>

namespace
{
uint16_t Word(const uint8_t* a_pu8)
{
    return static_cast<uint16_t>(a_pu8[0] | a_pu8[1] << 8);
}
} // namespace

// Bytes refused at the first check leave the output untouched, but a failure later in the walk
// leaves it partly filled, so use the fields only after true.
bool OsPlatUsbParseDescriptors(const uint8_t* a_pu8, size_t a_sizet, OsPlatUsbDescriptors* a_pdesc)
{
    if (!a_pu8 || !a_pdesc || a_sizet < 18 || a_pu8[0] < 18 || a_pu8[1] != 0x01)
    {
        return false;
    }
    std::memset(a_pdesc, 0, sizeof(*a_pdesc));
    a_pdesc->u16Usb = Word(a_pu8 + 2);
    a_pdesc->u8DeviceClass = a_pu8[4];
    a_pdesc->u16Vid = Word(a_pu8 + 8);
    a_pdesc->u16Pid = Word(a_pu8 + 10);
    a_pdesc->u16Revision = Word(a_pu8 + 12);
    a_pdesc->u8ManufacturerIndex = a_pu8[14];
    a_pdesc->u8ProductIndex = a_pu8[15];
    a_pdesc->u8SerialIndex = a_pu8[16];

    // The first configuration: its interfaces and endpoints follow it, each
    // descriptor led by its length and type. Other descriptors (class,
    // interface association) are stepped over; a second configuration ends it.
    OsPlatUsbInterface* pinterface = nullptr;
    bool blConfig = false;
    // Starts at the length the device descriptor gives for itself, so one longer than 18 bytes is
    // stepped over whole.
    for (size_t sizetAt = a_pu8[0]; sizetAt < a_sizet;)
    {
        const size_t sizetLeft = a_sizet - sizetAt;
        const uint8_t* pu8 = a_pu8 + sizetAt;
        // A length of 0 would keep the walk on the same spot for ever, and one of 1 leaves no room
        // for the type byte.
        if (sizetLeft < 2 || pu8[0] < 2 || pu8[0] > sizetLeft)
        {
            return false;
        }
        const uint8_t u8Length = pu8[0];
        switch (pu8[1])
        {
            case 0x02: // configuration
                if (blConfig)
                {
                    return true;
                }
                blConfig = true;
                break;
            case 0x04: // interface
                // Cleared before the checks, so that endpoints behind a skipped interface are
                // dropped and not added to the one before it.
                pinterface = nullptr;
                if (u8Length < 9 || pu8[3] != 0)
                {
                    break; // alternate settings other than 0 are not kept
                }
                if (a_pdesc->u8InterfaceCount < OS_PLATUSB_MAX_INTERFACES)
                {
                    pinterface = &a_pdesc->ainterface[a_pdesc->u8InterfaceCount++];
                    pinterface->u8Number = pu8[2];
                    pinterface->u8Class = pu8[5];
                    pinterface->u8SubClass = pu8[6];
                    pinterface->u8Protocol = pu8[7];
                }
                break;
            case 0x05: // endpoint
                if (u8Length >= 7 && pinterface && pinterface->u8EndpointCount < OS_PLATUSB_MAX_ENDPOINTS)
                {
                    OsPlatUsbEndpoint& endpoint = pinterface->aendpoint[pinterface->u8EndpointCount++];
                    endpoint.u8Address = pu8[2];
                    endpoint.u8Type = pu8[3] & 0x03;
                    // Bits 0 to 10 hold the size; the bits above say something else for fast
                    // endpoints. 0x1400 gives 0x400, so 1,024 bytes.
                    endpoint.u16MaxPacket = Word(pu8 + 4) & 0x07ff;
                    endpoint.u8Interval = pu8[6];
                }
                break;
            default: break;
        }
        sizetAt += u8Length;
    }
    return true;
}

uint32_t OsPlatUsbSpeedFromPacket(uint32_t a_u32MaxPacket)
{
    if (a_u32MaxPacket >= 1024)
    {
        return 0x300;
    }
    if (a_u32MaxPacket >= 512)
    {
        return 0x200;
    }
    return 0x101;
}
