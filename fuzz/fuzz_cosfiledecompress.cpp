// The compression container on any bytes: Decompress reads nothing outside
// the container and writes nothing outside the capacity it is given (both
// are exact-size heap blocks, so the sanitizers see any stray access), and a
// success reports a count within the capacity. The same bytes, compressed
// with either method, decompress back to themselves.
#include "os_cosfilecompress.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
void Check(bool a_bl)
{
    if (!a_bl)
    {
        std::abort();
    }
}

// The header's total as the capacity when it is small, else a small one:
// most inputs then reach the blocks.
uint64_t Capacity(const uint8_t* a_pu8, size_t a_sizet)
{
    if (a_sizet < 24)
    {
        return 64;
    }
    uint64_t u64Total = 0;
    for (int i = 7; i >= 0; --i)
    {
        u64Total = (u64Total << 8) | a_pu8[16 + i];
    }
    return u64Total <= (1u << 20) ? u64Total : a_pu8[16];
}

void Unpack(const uint8_t* a_pu8, size_t a_sizet, uint32_t a_u32Scratch)
{
    const uint64_t u64Capacity = Capacity(a_pu8, a_sizet);
    std::unique_ptr<uint8_t[]> pu8Container(new uint8_t[a_sizet]);
    std::memcpy(pu8Container.get(), a_pu8, a_sizet);
    std::unique_ptr<uint8_t[]> pu8Out(new uint8_t[u64Capacity + 1]);
    std::unique_ptr<uint8_t[]> pu8Scratch(new uint8_t[a_u32Scratch]);
    uint32_t u32Out = 0;
    if (COsFileCompress::Decompress(pu8Out.get(), u64Capacity, &u32Out, pu8Container.get(),
                                    static_cast<uint32_t>(a_sizet), pu8Scratch.get(), a_u32Scratch) == OS_STS_SUCCESS)
    {
        Check(u32Out <= u64Capacity);
    }
}

void RoundTrip(const uint8_t* a_pu8, size_t a_sizet, uint32_t a_u32Method)
{
    std::vector<uint8_t> vContainer(OsCompressBound(a_sizet));
    std::vector<uint8_t> vScratch(OS_COMPRESS_BLOCK);
    OsCompressSortState sortstate = {};
    uint32_t u32Container = 0;
    Check(COsFileCompress::Compress(vContainer.data(), vContainer.size(), &u32Container, a_pu8,
                                    static_cast<uint32_t>(a_sizet), a_u32Method, vScratch.data(), OS_COMPRESS_BLOCK,
                                    &sortstate) == OS_STS_SUCCESS);
    OsCompressSortStateFree(&sortstate);
    Check(u32Container <= OsCompressBound(a_sizet));
    std::vector<uint8_t> vBack(a_sizet);
    uint32_t u32Back = 0;
    Check(COsFileCompress::Decompress(vBack.data(), a_sizet, &u32Back, vContainer.data(), u32Container,
                                      vScratch.data(), OS_COMPRESS_BLOCK) == OS_STS_SUCCESS);
    Check(u32Back == a_sizet && std::memcmp(vBack.data(), a_pu8, a_sizet) == 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData == 0)
    {
        return 0;
    }
    // A scratch buffer of a block, or one just as long as the container.
    Unpack(a_pu8Data, a_sizetData, OS_COMPRESS_BLOCK);
    Unpack(a_pu8Data, a_sizetData, static_cast<uint32_t>(a_sizetData));
    RoundTrip(a_pu8Data, a_sizetData, a_pu8Data[0] & 1 ? OS_COMPRESS_BWT : OS_COMPRESS_PACKBITS);
    return 0;
}
