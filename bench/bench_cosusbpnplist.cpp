// pnp.list: one reading and comparison of a file of 64 slots (63 devices,
// each held by a live publisher, unchanged since the last reading) against
// its floor, one pread of the whole file (the copy out of the page cache that
// any reading pays).
#include "os_cosfile.h"
#include "os_cosusbpnplist.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t SLOTS = 64;
constexpr size_t STRIDE = OS_PNPLIST_SLOTSIZE + OS_PNPLIST_LOCKSIZE;

// A folder with pnp.list of 64 slots and an open file holding every slot's
// lock, as the devices' publishers would.
struct Fixture
{
    std::string strFolder;
    std::string strPath;
    COsFile osfileHolder;

    Fixture()
    {
        char szTemplate[] = "/tmp/tqvbench-pnplist-XXXXXX";
        strFolder = mkdtemp(szTemplate) ? szTemplate : "/tmp";
        strPath = strFolder + "/pnp.list";
        std::string strFile(SLOTS * STRIDE, '\0');
        std::string strHeader = COsUsbPnpList::HeaderText(OS_PNPLIST_SLOTSIZE, OS_PNPLIST_LOCKSIZE);
        strFile.replace(OS_PNPLIST_LOCKSIZE, strHeader.size(), strHeader);
        for (uint32_t u32Slot = 1; u32Slot < SLOTS; ++u32Slot)
        {
            char szDevice[512];
            std::snprintf(szDevice, sizeof(szDevice),
                          "<device>\r\n\t\t<wire>usb</wire>\r\n\t\t<version>1</version>\r\n\t\t<group>models</group>"
                          "\r\n\t\t<devicetype>flatbedintegrated</devicetype>\r\n\t\t<model><![CDATA[Model %u]]>"
                          "</model>\r\n\t\t<usb>\r\n\t\t\t<vid>0x04a9</vid>\r\n\t\t\t<pid>0x%04x</pid>\r\n\t\t\t"
                          "<serialnumber><![CDATA[SN%05u]]></serialnumber>\r\n\t\t\t<devicefilename><![CDATA["
                          "usbscan%u]]></devicefilename>\r\n\t\t</usb>\r\n\t</device>\r\n",
                          u32Slot, u32Slot, u32Slot, u32Slot);
            strFile.replace(u32Slot * STRIDE + OS_PNPLIST_LOCKSIZE, std::string(szDevice).size(), szDevice);
        }
        FILE* pfile = std::fopen(strPath.c_str(), "wb");
        if (pfile)
        {
            std::fwrite(strFile.data(), 1, strFile.size(), pfile);
            std::fclose(pfile);
        }
        osfileHolder.Open(strPath.c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
        osfileHolder.Lock(1, SLOTS * STRIDE, 0, "holder", false);
    }
    ~Fixture()
    {
        osfileHolder.Close();
        OsFileDelete(strFolder.c_str(), OS_FILETYPE_DIRECTORY, true, false);
    }
};

void BM_PnpListReadAndCompare(benchmark::State& a_state)
{
    Fixture fixture;
    std::unique_ptr<COsUsbPnpList> posusbpnplist(
        COsUsbPnpList::Create(nullptr, nullptr, nullptr, fixture.strPath.c_str()));
    if (!posusbpnplist || posusbpnplist->m_u32Slots != SLOTS)
    {
        a_state.SkipWithError("the list did not open");
        return;
    }
    std::vector<char> vchChange(65536);
    for (auto _ : a_state)
    {
        posusbpnplist->Lock();
        EOSSTS eossts = posusbpnplist->FileCompare(vchChange.data(), vchChange.size(), false);
        posusbpnplist->Unlock();
        if (eossts != OS_STS_SUCCESS || vchChange[0])
        {
            a_state.SkipWithError("the comparison found a change");
            return;
        }
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * SLOTS * STRIDE);
}
BENCHMARK(BM_PnpListReadAndCompare);

void BM_PnpListPreadFloor(benchmark::State& a_state)
{
    Fixture fixture;
    int iFd = open(fixture.strPath.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> vchFile(SLOTS * STRIDE);
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(pread(iFd, vchFile.data(), vchFile.size(), 0));
        benchmark::ClobberMemory();
    }
    close(iFd);
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * SLOTS * STRIDE);
}
BENCHMARK(BM_PnpListPreadFloor);
} // namespace
