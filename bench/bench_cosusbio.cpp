// Bulk reads from an emulated scanner (tests/support/tqv_usbemu.h): one read
// request through the device object's I/O road (request kind bulkin: the
// pipe's events, the transfer through the USB layer and its event thread)
// against the same transfer through bare synchronous libusb calls on the
// same emulated device. The emulation's own cost (umockdev's socket and
// worker thread, about 16 MB/s) is in both; what differs is our road.
// Before each timed read the bytes are written to the scanner (untimed),
// which answers them on bulk in. Run under the preload:
//   LD_PRELOAD=libumockdev-preload.so.0 bench_cosusbio
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_platusb.h"
#include "os_platusbevent.h"
#include "tqv_usbemu.h"

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr uint8_t EP_BULK_OUT = 0x02;
constexpr uint8_t EP_BULK_IN = 0x81;

// The testbed and its scanner, made before anything starts libusb.
TqvUsbEmuScanner* Scanner()
{
    static TqvUsbBench* s_pbench = new TqvUsbBench; // kept for the process
    static TqvUsbEmuScanner* s_pscanner = s_pbench->Plug(TqvUsbEmuStillImage("BENCH1"));
    return s_pscanner;
}

// The device object's road: an open record with the bulk pipes.
struct OpenDevice
{
    std::unique_ptr<COsUsbImpl> pimpl;
    OsUsbInfo osusbinfo{};
    COsPlatUsbFile afile[3];
    COsPlatUsbEvent aevent[6];
    bool blOk = false;

    OpenDevice()
    {
        TqvUsbEmuScanner* pscanner = Scanner();
        OsServicesStart(nullptr);
        pimpl = std::make_unique<COsUsbImpl>(nullptr);
        osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_USB;
        osusbinfo.osusbfind.eosusbconnection = 1;
        osusbinfo.osusbfind.eosusbversion = 0x200;
        pimpl->m_posusbinfo = &osusbinfo;
        pimpl->m_lIsOpen = 1;
        for (uint32_t& u32 : pimpl->m_aulSocketTimeout)
        {
            u32 = OS_USBIMPL_SOCKETTIMEOUTMS;
        }
        const std::pair<int32_t, int> apipe[3] = {{OS_USBPIPE_BULKIN, 1}, {OS_USBPIPE_BULKOUT, 0}, {OS_USBPIPE_CONTROL, -1}};
        blOk = true;
        for (int i = 0; i < 3; ++i)
        {
            blOk = blOk && afile[i].Open(pscanner->FileName(apipe[i].second).c_str()) == OS_PLATUSB_OK &&
                   aevent[2 * i].CreateLocal() && aevent[2 * i + 1].CreateLocal();
            osusbinfo.ahPipe[apipe[i].first] = &afile[i];
            osusbinfo.aoverlapped[apipe[i].first] = &aevent[2 * i];
            osusbinfo.ahCancelEvent[apipe[i].first] = &aevent[2 * i + 1];
            pimpl->m_osusbopen.aosusbopenpipe[apipe[i].first].eosusbpipe = apipe[i].first;
        }
    }
    ~OpenDevice()
    {
        pimpl->m_posusbinfo = nullptr;
        pimpl->m_lIsOpen = 0;
        pimpl.reset();
        for (COsPlatUsbFile& file : afile)
        {
            file.Close();
        }
        OsServicesStop();
    }
};

void BM_DeviceObjectBulkRead(benchmark::State& a_state)
{
    const uint32_t u32Size = static_cast<uint32_t>(a_state.range(0));
    OpenDevice opendevice;
    if (!opendevice.blOk)
    {
        a_state.SkipWithError("the emulated scanner could not be opened (run under the umockdev preload)");
        return;
    }
    std::vector<uint8_t> vu8Out(u32Size, 0x5a), vu8In(u32Size);
    for (auto _ : a_state)
    {
        a_state.PauseTiming();
        uint32_t u32Done = 0;
        opendevice.pimpl->IoctlUsb(OS_USBIOCTL_BULKOUT, nullptr, 0, vu8Out.data(), u32Size, &u32Done, 0, -1);
        a_state.ResumeTiming();
        const EOSSTS eossts =
            opendevice.pimpl->IoctlUsb(OS_USBIOCTL_BULKIN, nullptr, 0, vu8In.data(), u32Size, &u32Done, 0, -1);
        if (eossts != OS_STS_SUCCESS || u32Done != u32Size)
        {
            a_state.SkipWithError("read failed");
            break;
        }
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * u32Size);
}

void BM_BareLibusbBulkRead(benchmark::State& a_state)
{
    const int iSize = static_cast<int>(a_state.range(0));
    TqvUsbEmuScanner* pscanner = Scanner();
    libusb_context* pcontext = nullptr;
    libusb_device_handle* phandle = nullptr;
    if (libusb_init(&pcontext) == 0)
    {
        libusb_device** ppdevice = nullptr;
        const ssize_t ssCount = libusb_get_device_list(pcontext, &ppdevice);
        for (ssize_t i = 0; i < ssCount; ++i)
        {
            if (libusb_get_bus_number(ppdevice[i]) == pscanner->Bus() &&
                libusb_get_device_address(ppdevice[i]) == pscanner->Address())
            {
                libusb_open(ppdevice[i], &phandle);
            }
        }
        if (ssCount >= 0)
        {
            libusb_free_device_list(ppdevice, 1);
        }
    }
    if (!phandle || libusb_claim_interface(phandle, 0) != 0)
    {
        a_state.SkipWithError("the emulated scanner could not be opened (run under the umockdev preload)");
    }
    else
    {
        std::vector<uint8_t> vu8Out(static_cast<size_t>(iSize), 0x5a), vu8In(static_cast<size_t>(iSize));
        for (auto _ : a_state)
        {
            a_state.PauseTiming();
            int iDone = 0;
            libusb_bulk_transfer(phandle, EP_BULK_OUT, vu8Out.data(), iSize, &iDone, 0);
            a_state.ResumeTiming();
            if (libusb_bulk_transfer(phandle, EP_BULK_IN, vu8In.data(), iSize, &iDone, 120000) != 0 || iDone != iSize)
            {
                a_state.SkipWithError("read failed");
                break;
            }
        }
        a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * iSize);
        libusb_release_interface(phandle, 0);
    }
    if (phandle)
    {
        libusb_close(phandle);
    }
    if (pcontext)
    {
        libusb_exit(pcontext);
    }
}
} // namespace

BENCHMARK(BM_DeviceObjectBulkRead)->Arg(4 << 20)->Arg(64 << 10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLibusbBulkRead)->Arg(4 << 20)->Arg(64 << 10)->UseRealTime()->Unit(benchmark::kMillisecond);
