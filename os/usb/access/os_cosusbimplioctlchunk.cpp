// The size rules of USB I/O: the largest data a request may carry on each
// wire, the page-table bound of the usb wire and the driver time-out that a
// pipe time-out stands for.
#include "os_cosusbimplioctl.h"

#include <atomic>

namespace
{
constexpr uint32_t FREEPTES_UNKNOWN = 0xFFFFFFFFu;
std::atomic<uint32_t> s_u32FreePtes{FREEPTES_UNKNOWN};
} // namespace

uint32_t OsUsbDriverTimeoutSeconds(uint32_t a_u32Ms, bool* a_pblCut)
{
    uint32_t u32Seconds = a_u32Ms / 1000;
    if (a_pblCut)
    {
        *a_pblCut = u32Seconds > 120;
    }
    if (u32Seconds == 0)
    {
        return 30;
    }
    return u32Seconds > 120 ? 120 : u32Seconds;
}

uint64_t OsUsbChunkSizeUsb(uint32_t a_u32Setting, uint32_t a_u32UsbVersion, bool a_blBothImagePipes)
{
    if (a_u32Setting != 0)
    {
        return a_u32Setting;
    }
    if (a_u32UsbVersion <= 0x101)
    {
        return OS_USBCHUNK_USB11;
    }
    return a_blBothImagePipes ? OS_USBCHUNK_USB2IMAGE : OS_USBCHUNK_USB;
}

uint64_t OsUsbChunkSizeBound(uint64_t a_u64Chunk, uint32_t a_u32FreePtes, bool a_blNoSystemResources)
{
    if ((a_blNoSystemResources || a_u32FreePtes < 5000) && a_u64Chunk > OS_USBCHUNK_USB11 - 1)
    {
        return OS_USBCHUNK_USB11;
    }
    if (a_u32FreePtes < 10000 && a_u64Chunk > OS_USBCHUNK_USB2IMAGE - 1)
    {
        return OS_USBCHUNK_USB2IMAGE;
    }
    return a_u64Chunk;
}

uint64_t OsUsbChunkSizeSocket(uint32_t a_u32Setting, bool* a_pblFixed)
{
    // The fixed flag and bit 31 are markers, never part of the size: a size
    // that kept them would ask for chunks of 128 MiB or more.
    const bool blFixed = (a_u32Setting & OS_USBCHUNK_SOCKETFIXED) != 0;
    const uint32_t u32Size = a_u32Setting & ~(OS_USBCHUNK_SOCKETFIXED | 0x80000000u);
    if (a_pblFixed)
    {
        *a_pblFixed = blFixed;
    }
    if (u32Size == 0)
    {
        return OS_USBCHUNK_SOCKET;
    }
    return u32Size;
}

uint32_t OsUsbFreeSystemPtes()
{
    return s_u32FreePtes.load(std::memory_order_relaxed);
}

void OsUsbFreeSystemPtesSetForTest(uint32_t a_u32Ptes)
{
    s_u32FreePtes.store(a_u32Ptes, std::memory_order_relaxed);
}
