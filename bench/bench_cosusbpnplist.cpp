// pnp.list: one reading and comparison of a file of 64 slots (63 devices,
// or 4, each held by a live publisher, unchanged since the last reading)
// against two floors: one pread of the whole file (the copy out of the page
// cache that any reading pays), and the bare system calls a reading must make
// by its rules: the whole-file lock, the size, that pread, one try of the
// lock of every used slot (a slot whose lock can be taken has no live
// publisher) and the release.
#include "os_cosfile.h"
#include "os_cosusbpnplist.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t SLOTS = 64;
constexpr size_t STRIDE = OS_PNPLIST_SLOTSIZE + OS_PNPLIST_LOCKSIZE;

// A folder with pnp.list of 64 slots, the first ones holding devices, and an
// open file holding the lock of each of them, one byte per slot as the
// devices' publishers do.
struct Fixture
{
    std::string strFolder;
    std::string strPath;
    COsFile osfileHolder;

    explicit Fixture(uint32_t a_u32Devices)
    {
        char szTemplate[] = "/tmp/tqvbench-pnplist-XXXXXX";
        strFolder = mkdtemp(szTemplate) ? szTemplate : "/tmp";
        strPath = strFolder + "/pnp.list";
        std::string strFile(SLOTS * STRIDE, '\0');
        std::string strHeader = COsUsbPnpList::HeaderText(OS_PNPLIST_SLOTSIZE, OS_PNPLIST_LOCKSIZE);
        strFile.replace(OS_PNPLIST_LOCKSIZE, strHeader.size(), strHeader);
        for (uint32_t u32Slot = 1; u32Slot <= a_u32Devices; ++u32Slot)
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
        for (uint32_t u32Slot = 1; u32Slot <= a_u32Devices; ++u32Slot)
        {
            osfileHolder.Lock(static_cast<uint32_t>(u32Slot * STRIDE), 1, 0, "holder", false);
        }
    }
    ~Fixture()
    {
        osfileHolder.Close();
        OsFileDelete(strFolder.c_str(), OS_FILETYPE_DIRECTORY, true, false);
    }
};

void BM_PnpListReadAndCompare(benchmark::State& a_state)
{
    Fixture fixture(static_cast<uint32_t>(a_state.range(0)));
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
BENCHMARK(BM_PnpListReadAndCompare)->Arg(63)->Arg(4);

void BM_PnpListPreadFloor(benchmark::State& a_state)
{
    Fixture fixture(static_cast<uint32_t>(a_state.range(0)));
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
BENCHMARK(BM_PnpListPreadFloor)->Arg(63)->Arg(4);

// One byte's open-file-description lock: taken (F_WRLCK), tried or released (F_UNLCK).
bool LockByte(int a_iFd, short a_sType, off_t a_offset)
{
    struct flock flk = {};
    flk.l_type = a_sType;
    flk.l_whence = SEEK_SET;
    flk.l_start = a_offset;
    flk.l_len = 1;
    return fcntl(a_iFd, F_OFD_SETLK, &flk) == 0;
}

void BM_PnpListLockRulesFloor(benchmark::State& a_state)
{
    Fixture fixture(static_cast<uint32_t>(a_state.range(0)));
    int iFd = open(fixture.strPath.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<char> vchFile(SLOTS * STRIDE);
    for (auto _ : a_state)
    {
        LockByte(iFd, F_WRLCK, 0);
        struct stat st;
        fstat(iFd, &st);
        benchmark::DoNotOptimize(pread(iFd, vchFile.data(), static_cast<size_t>(st.st_size), 0));
        for (size_t sizetSlot = 1; sizetSlot < SLOTS; ++sizetSlot)
        {
            if (vchFile[sizetSlot * STRIDE + OS_PNPLIST_LOCKSIZE] && LockByte(iFd, F_WRLCK, sizetSlot * STRIDE))
            {
                LockByte(iFd, F_UNLCK, sizetSlot * STRIDE);
            }
        }
        LockByte(iFd, F_UNLCK, 0);
        benchmark::ClobberMemory();
    }
    close(iFd);
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * SLOTS * STRIDE);
}
BENCHMARK(BM_PnpListLockRulesFloor)->Arg(63)->Arg(4);
} // namespace
