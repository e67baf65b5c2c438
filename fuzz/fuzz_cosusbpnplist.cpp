// pnp.list of any content, read and compared with a second content of any
// kind: the reader stays inside its buffers whatever the header and slots
// say, refuses or reads, and a comparison gives an empty text or one whole
// <pnpchange> text that fits the caller's buffer.
//
// Input: one flag byte (bit 0 all devices, bit 1 every slot held by a live
// publisher, bit 2 a small output buffer), two bytes (little-endian) giving
// the length of the first file content, that content, and the second one.
#include "os_cosfile.h"
#include "os_cosusbpnplist.h"
#include "tqv_fuzzfolder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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

const std::string& Path()
{
    static const std::string s_strPath = TqvFuzzFolder("tqv_fuzz_pnplist") + "/pnp.list";
    return s_strPath;
}

// Replaces the content in place: the reader keeps its open file.
void Rewrite(const uint8_t* a_pu8, size_t a_sizet)
{
    FILE* pfile = std::fopen(Path().c_str(), "wb");
    Check(pfile != nullptr);
    Check(std::fwrite(a_pu8, 1, a_sizet, pfile) == a_sizet);
    Check(std::fclose(pfile) == 0);
}

void CheckChange(const std::vector<char>& a_vchOut, EOSSTS a_eossts)
{
    const char* szOut = a_vchOut.data();
    size_t sizetOut = strnlen(szOut, a_vchOut.size());
    Check(sizetOut < a_vchOut.size());
    Check(a_eossts == OS_STS_SUCCESS || a_eossts == OS_STS_FAILURE || a_eossts == OS_STS_BUFFERTOOSMALL);
    if (a_eossts != OS_STS_SUCCESS || sizetOut == 0)
    {
        Check(sizetOut == 0);
        return;
    }
    static const char s_szOpen[] = "<pnpchange>\n";
    static const char s_szClose[] = "</pnpchange>";
    Check(std::strncmp(szOut, s_szOpen, sizeof(s_szOpen) - 1) == 0);
    Check(sizetOut >= sizeof(s_szOpen) + sizeof(s_szClose) - 2 &&
          std::strcmp(szOut + sizetOut - (sizeof(s_szClose) - 1), s_szClose) == 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 3)
    {
        return 0;
    }
    uint8_t u8Flags = a_pu8Data[0];
    size_t sizetFirst = static_cast<size_t>(a_pu8Data[1] | (a_pu8Data[2] << 8));
    const uint8_t* pu8First = a_pu8Data + 3;
    size_t sizetRest = a_sizetData - 3;
    sizetFirst = sizetFirst > sizetRest ? sizetRest : sizetFirst;
    Rewrite(pu8First, sizetFirst);

    // Another open file holding every byte after the first: each slot then
    // has a live publisher and nothing is cleaned up.
    COsFile osfileHolder;
    if (u8Flags & 2)
    {
        Check(osfileHolder.Open(Path().c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READWRITE,
                                OS_FILESHARE_READWRITE) == OS_STS_SUCCESS);
        Check(osfileHolder.Lock(1, 0xfffffffeu, 0, "holder", false) == OS_STS_SUCCESS);
    }

    std::unique_ptr<COsUsbPnpList> posusbpnplist(COsUsbPnpList::Create(nullptr, nullptr, nullptr, Path().c_str()));
    if (posusbpnplist)
    {
        Check(posusbpnplist->m_u32SlotSize >= OS_PNPLIST_MINSLOTSIZE &&
              posusbpnplist->m_u32SlotSize <= OS_PNPLIST_MAXSLOTSIZE);
        Check(posusbpnplist->m_u32LockSize >= OS_PNPLIST_MINLOCKSIZE &&
              posusbpnplist->m_u32LockSize <= OS_PNPLIST_MAXLOCKSIZE);
        Check(posusbpnplist->m_vchCurrent.size() ==
              static_cast<size_t>(posusbpnplist->m_u32Slots) * posusbpnplist->m_u32SlotSize);
        Rewrite(pu8First + sizetFirst, sizetRest - sizetFirst);
        std::vector<char> vchOut((u8Flags & 4) ? 64 : 65536, 'x');
        EOSSTS eossts = posusbpnplist->Poll(vchOut.data(), vchOut.size(), (u8Flags & 1) != 0, true);
        CheckChange(vchOut, eossts);
        std::vector<char> vchSerials(256, 'x');
        EOSSTS eosstsSerials = posusbpnplist->GetSerialNumbers(vchSerials.data(), vchSerials.size());
        Check(eosstsSerials == OS_STS_SUCCESS || eosstsSerials == OS_STS_BUFFERTOOSMALL);
        Check(vchSerials.back() == 0);
    }
    return 0;
}
