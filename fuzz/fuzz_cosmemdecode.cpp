// The decoders of outside texts: no input makes Base64, percent or XOR-list
// decoding read or write outside their buffers (the sanitizers watch the
// exact-size heap copies), counts stay inside the destination, and what the
// encoders write decodes back to the bytes they were given.
#include "os_cosmem.h"
#include "os_cosmemutil.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

void Base64(const uint8_t* a_pu8, size_t a_sizet, int32_t a_i32Dst)
{
    std::vector<char> vSrc(a_pu8, a_pu8 + a_sizet);
    std::vector<uint8_t> vDst(static_cast<size_t>(a_i32Dst));
    int32_t i32Count = -1;
    if (OsMemBase64Decode(vDst.data(), a_i32Dst, &i32Count, vSrc.data(), static_cast<int32_t>(a_sizet)) ==
        OS_STS_SUCCESS)
    {
        Check(i32Count >= 0 && i32Count <= a_i32Dst);
    }
    // Encode the input and decode it back.
    const int32_t i32Text = static_cast<int32_t>((a_sizet + 2) / 3 * 4 + 1);
    std::vector<char> vText(static_cast<size_t>(i32Text));
    int32_t i32Length = -1;
    Check(COsMem::OsMemBase64Encode(vText.data(), i32Text, &i32Length, a_pu8, static_cast<int32_t>(a_sizet)) ==
          OS_STS_SUCCESS);
    std::vector<uint8_t> vBack(a_sizet + 1);
    Check(OsMemBase64Decode(vBack.data(), static_cast<int32_t>(vBack.size()), &i32Count, vText.data(), i32Length) ==
          OS_STS_SUCCESS);
    Check(static_cast<size_t>(i32Count) == a_sizet && std::memcmp(vBack.data(), a_pu8, a_sizet) == 0);
}

void Percent(const uint8_t* a_pu8, size_t a_sizet)
{
    std::vector<char> vSrc(a_pu8, a_pu8 + a_sizet);
    std::vector<char> vDst(a_sizet ? a_sizet : 1);
    int32_t i32Count = -1;
    Check(COsMem::OsMemPercentDecode(vDst.data(), static_cast<int32_t>(a_sizet), &i32Count, vSrc.data(),
                                     static_cast<int32_t>(a_sizet)) == OS_STS_SUCCESS);
    Check(i32Count >= 0 && static_cast<size_t>(i32Count) <= a_sizet);
    std::vector<char> vText(3 * a_sizet + 1);
    Check(COsMem::OsMemPercentEncode(vText.data(), static_cast<int32_t>(vText.size()), &i32Count, a_pu8,
                                     static_cast<int32_t>(a_sizet)) == OS_STS_SUCCESS);
    std::vector<char> vBack(static_cast<size_t>(i32Count) + 1);
    Check(COsMem::OsMemPercentDecode(vBack.data(), static_cast<int32_t>(vBack.size()), &i32Count, vText.data(),
                                     i32Count) == OS_STS_SUCCESS);
    Check(static_cast<size_t>(i32Count) == a_sizet && std::memcmp(vBack.data(), a_pu8, a_sizet) == 0);
}

void XorList(const uint8_t* a_pu8, size_t a_sizet)
{
    // As a form to decode, in a buffer of its exact size.
    std::vector<uint8_t> v(a_pu8, a_pu8 + a_sizet);
    int32_t i32End = OsMemXorDecode(v.data(), static_cast<int32_t>(a_sizet));
    Check(i32End >= 0 && static_cast<size_t>(i32End) < (a_sizet ? a_sizet : 1));
    // As a list to encode: a successful encoding decodes back to the list.
    std::vector<uint8_t> vList(a_pu8, a_pu8 + a_sizet);
    vList.insert(vList.end(), {0, 0, 0, 0, 0});
    std::vector<uint8_t> vBefore = vList;
    if (OsMemXorEncode(vList.data(), static_cast<int32_t>(vList.size())) == OS_STS_SUCCESS)
    {
        i32End = OsMemXorDecode(vList.data(), static_cast<int32_t>(vList.size()));
        Check(i32End >= 1 && std::memcmp(vList.data(), vBefore.data(), static_cast<size_t>(i32End)) == 0);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 1 || a_sizetData > 4096)
    {
        return 0;
    }
    // The first byte sizes the Base64 destination, so that short ones are tried.
    const int32_t i32Dst = 1 + a_pu8Data[0] % 64;
    Base64(a_pu8Data + 1, a_sizetData - 1, i32Dst);
    Percent(a_pu8Data + 1, a_sizetData - 1);
    XorList(a_pu8Data + 1, a_sizetData - 1);
    return 0;
}
