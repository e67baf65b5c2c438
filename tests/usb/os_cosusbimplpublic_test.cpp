// The device object's own public operations: the setters and getters, and
// this process's pnp.list handle through the object.
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "tqv_devicelisttext.h"
#include "tqv_logcapture.h"
#include "tqv_services.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Exercises the public operations of COsUsb and checks their effect in three places: the answer,
// the log, and the fields of the COsUsbImpl behind it, which the tests read and sometimes write
// directly. The fixture starts the services in a temporary directory and makes an object with no
// device record; tests that need a record call Init and then FindFirst. Refusals are told apart by
// their log line, so the capture is cleared between steps that count lines. No real device is
// opened: the request test sets the open state by hand and puts a simulated device behind it.
class UsbObjectPublic : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The services come first because the object is made and used while they run. A failed
        // ASSERT here keeps the test body from running, so the bodies use m_posusbimpl without
        // checking it.
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        m_posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                            nullptr, 0, nullptr, 0);
        ASSERT_NE(m_posusb->m_posusbimpl, nullptr);
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the object goes while the services still run. The temporary
        // directory is a member, so it outlasts both.
        m_posusb.reset();
        OsServicesStop();
    }

    TqvTempDir m_tempdir;
    std::unique_ptr<COsUsb> m_posusb;
};

TEST_F(UsbObjectPublic, SettersStoreWhatTheDeviceThreadsRead)
{
    COsUsbImpl& r = *m_posusb->m_posusbimpl;
    TqvLogCapture logcapture;
    // A refused value must leave the field as it was, hence the check for 0 afterwards. The
    // accepted values 2 and 1 are then set one after the other, so each check sees a real change.
    EXPECT_EQ(m_posusb->SetConnection(3), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("usb>>> unrecognized a_eosusbconnection...3")) << logcapture.Text();
    EXPECT_EQ(r.m_eosusbconnection, 0);
    EXPECT_EQ(m_posusb->SetConnection(2), OS_STS_SUCCESS) << "no open device: nothing to wake";
    EXPECT_EQ(r.m_eosusbconnection, 2);
    EXPECT_EQ(m_posusb->SetConnection(1), OS_STS_SUCCESS);
    EXPECT_EQ(r.m_eosusbconnection, 1);

    EXPECT_EQ(r.m_blDeviceReady, 0);
    EXPECT_EQ(m_posusb->DeviceIsReady(), OS_STS_SUCCESS);
    EXPECT_EQ(r.m_blDeviceReady, 1);
    m_posusb->SetDisconnectWontUnlock(1);
    EXPECT_EQ(r.m_blDisconnectWontUnlock, 1);
    m_posusb->SetDisconnectWontUnlock(0);
    EXPECT_EQ(r.m_blDisconnectWontUnlock, 0);
    m_posusb->SetSessionEnd();
    EXPECT_EQ(r.m_blSessionEnd, 1);
    // Null is the answer of an existing implementation outside a callback. Without an
    // implementation the answer is an empty string instead, as the table of failure values below
    // expects.
    EXPECT_EQ(m_posusb->GetDeviceChangeText(), nullptr) << "no change callback is running";
}

TEST_F(UsbObjectPublic, ThePnpListHandleIsMadeOnlyByTheQueries)
{
    TqvListDevice device("usb", "models", "S100", 0x4a9, 0x1001);
    device.strDevicefilename = "\\\\.\\Usbscan7";
    device.strSerial = "SER7";
    const std::string strDevice = TqvPnpDevice(device);
    TqvLogCapture logcapture;
    // Neither PnpAdd nor Remove makes the handle: before a query has made it, both only log, and
    // PnpAdd also answers a failure. The null check below proves that nothing was created on the
    // way.
    EXPECT_EQ(m_posusb->PnpAdd(strDevice.c_str()), OS_STS_FAILURE);
    m_posusb->Remove();
    EXPECT_TRUE(logcapture.Contains("PnpAdd called at a bad time...")) << logcapture.Text();
    EXPECT_TRUE(logcapture.Contains("Remove called at a bad time...")) << logcapture.Text();
    EXPECT_EQ(m_posusb->m_posusbimpl->m_posusbpnplist, nullptr);

    // The query does two things: it makes the handle, and it answers that the file is not found
    // because nothing is published yet. The same PnpAdd that failed above succeeds from here on.
    EXPECT_EQ(m_posusb->IsResourceAvailable("\\\\.\\Usbscan7"), OS_STS_FILENOTFOUND);
    ASSERT_NE(m_posusb->m_posusbimpl->m_posusbpnplist, nullptr) << "made on first use";
    ASSERT_EQ(m_posusb->PnpAdd(strDevice.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(m_posusb->IsResourceAvailable("\\\\.\\Usbscan7"), OS_STS_SUCCESS);
    char szSerials[256] = "";
    ASSERT_EQ(m_posusb->PnpListGetSerialNumbers(szSerials, sizeof(szSerials)), OS_STS_SUCCESS);
    EXPECT_STREQ(szSerials, "SER7");
    m_posusb->Remove();
    EXPECT_EQ(m_posusb->IsResourceAvailable("\\\\.\\Usbscan7"), OS_STS_FILENOTFOUND) << "the entry is withdrawn";
}

// Every operation of the shell on an object whose implementation could not
// be made: the line it logs (the two spellings are the system's own, and
// SetSessionEnd and Close log nothing) and the failure value it answers.
TEST_F(UsbObjectPublic, WithoutImplementationEachOperationLogsAndAnswersItsFailure)
{
    // The plain line is contained in the usb one, so a search for szPlain finds both spellings.
    // The checks in the loop below depend on this.
    constexpr char szPlain[] = "m_posusbimpl is null...";
    constexpr char szUsb[] = "usb>>> m_posusbimpl is null...";
    // The implementation is only set aside, and must be put back before TearDown destroys the
    // object, or the object no longer knows of it. Everything up to that point uses EXPECT: a
    // failing ASSERT would leave the test early, with the pointer still null.
    COsUsbImpl* posusbimpl = m_posusb->m_posusbimpl;
    m_posusb->m_posusbimpl = nullptr;
    COsUsb& r = *m_posusb;
    OsUsbFind osusbfind{};
    OsUsbOpen osusbopen{};
    char szOut[16] = "x";
    char acData[8] = {};
    uint32_t u32Returned = 7;
    auto Sts = [](EOSSTS a_eossts) { return std::to_string(a_eossts); };
    // Results of different types are compared as text: a status or count as its decimal number, a
    // string as it is, and an operation without a result as the empty string, so that for those
    // only the log tells anything.
    struct Case
    {
        const char* szOperation;
        std::function<std::string()> fn; // runs the operation, answers its result as text
        std::string strResult;
        const char* szLine; // null: nothing logged
    };
    // The lambdas hold references to the locals above and run only in the loop, after the pointer
    // was set to null. GetWireName and GetDeviceChangeText are turned into std::string, which must
    // not be built from null, so both have to answer a real string here.
    const Case acase[] = {
        {"Init", [&] { return Sts(r.Init(1, nullptr, nullptr, nullptr)); }, "1", szPlain},
        {"FindFirst", [&] { return Sts(r.FindFirst(&osusbfind, nullptr)); }, "1", szPlain},
        {"FindNext", [&] { return Sts(r.FindNext(&osusbfind, nullptr)); }, "1", szPlain},
        {"FindFirstModel", [&] { return Sts(r.FindFirstModel(&osusbfind)); }, "1", szPlain},
        {"FindNextModel", [&] { return Sts(r.FindNextModel(&osusbfind)); }, "1", szPlain},
        {"FindFirstFound", [&] { return Sts(r.FindFirstFound(&osusbfind)); }, "1", szPlain},
        {"FindNextFound", [&] { return Sts(r.FindNextFound(&osusbfind)); }, "1", szPlain},
        {"GetWireName", [&] { return std::string(r.GetWireName(nullptr)); }, "???", szPlain},
        {"IsResourceAvailable", [&] { return Sts(r.IsResourceAvailable("x")); }, "4", szUsb},
        {"PnpListGetSerialNumbers", [&] { return Sts(r.PnpListGetSerialNumbers(szOut, sizeof szOut)); }, "1",
         szPlain},
        {"PnpAdd", [&] { return Sts(r.PnpAdd("x")); }, "4", szUsb},
        {"Remove", [&] { r.Remove(); return std::string(); }, "", szUsb},
        {"LoadOsUsbOpen", [&] { return Sts(r.LoadOsUsbOpen("<osusbopen/>", &osusbopen)); }, "1", szUsb},
        {"Lock", [&] { return Sts(r.Lock(1000)); }, "1", szPlain},
        {"IsDeviceLocked", [&] { return std::to_string(r.IsDeviceLocked()); }, "0", szPlain},
        {"Ioctl",
         [&] { return Sts(r.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, acData, sizeof acData, &u32Returned, 0)); }, "1",
         szPlain},
        {"SetTimeout", [&] { return std::to_string(r.SetTimeout(OS_USBPIPE_BULKIN, 5)); }, "0", szPlain},
        {"RemoteControl", [&] { return Sts(r.RemoteControl(0x4a9, 0x1001, "S", OS_USBPIPE_BULKIN, 1, 0, nullptr)); },
         "1", szPlain},
        {"DeviceIsReady", [&] { return Sts(r.DeviceIsReady()); }, "1", szPlain},
        {"SetConnection", [&] { return Sts(r.SetConnection(1)); }, "1", szUsb},
        {"SetDisconnectWontUnlock", [&] { r.SetDisconnectWontUnlock(1); return std::string(); }, "", szUsb},
        {"SetSessionEnd", [&] { r.SetSessionEnd(); return std::string(); }, "", nullptr},
        {"GetDeviceChangeText", [&] { return std::string(r.GetDeviceChangeText()); }, "", szPlain},
        {"Unlock", [&] { return Sts(r.Unlock()); }, "1", szUsb},
        {"Close", [&] { r.Close(0, __FILE__, __LINE__); return std::string(); }, "", nullptr},
    };
    TqvLogCapture logcapture;
    for (const Case& c : acase)
    {
        // Each count must cover one operation only; without this the lines of earlier cases would
        // add up.
        logcapture.Clear();
        EXPECT_EQ(c.fn(), c.strResult) << c.szOperation;
        if (!c.szLine)
        {
            // Looking for the plain text is enough to rule out both spellings.
            EXPECT_FALSE(logcapture.Contains(szPlain)) << c.szOperation << ": " << logcapture.Text();
        }
        else if (c.szLine == szUsb)
        {
            // The comparison above is of addresses, not of text: it works because the table
            // entries point to the very array szUsb.
            EXPECT_EQ(logcapture.Count(szUsb), 1u) << c.szOperation << ": " << logcapture.Text();
        }
        else
        {
            EXPECT_EQ(logcapture.Count(szPlain), 1u) << c.szOperation << ": " << logcapture.Text();
            // The count alone would also accept the usb spelling, since that contains the plain
            // line; this check excludes it.
            EXPECT_FALSE(logcapture.Contains(szUsb)) << c.szOperation << ": " << logcapture.Text();
        }
    }
    EXPECT_EQ(u32Returned, 7u) << "nothing is written without an implementation";
    m_posusb->m_posusbimpl = posusbimpl;
}
// What the simulated device saw: the request kinds and data sizes.
struct SimulatedRequest
{
    int32_t i32Kind;
    uint32_t u32DataSize;
};
// Kept outside the fixture because Simulate is a plain function without access to the test object.
// It outlives a test, so it is cleared before each step that looks at it.
std::vector<SimulatedRequest> s_vsimulated;
// Stands in for the device in the callback table. It reports the whole data size as moved, so a
// bulk-out of 4096 bytes must come back to the caller as 4096 returned.
EOSSTS Simulate(int32_t a_i32Kind, uint8_t, void*, uint32_t, void*, uint32_t a_u32DataSize, uint32_t* a_pu32Returned,
                uint32_t, OsUsbCallback*, COsThread*)
{
    s_vsimulated.push_back({a_i32Kind, a_u32DataSize});
    *a_pu32Returned = a_u32DataSize;
    return OS_STS_SUCCESS;
}

// The shell's checks of a request come in a fixed order (no device record,
// no open device, data beyond the chunk size) before the wire chooses the
// road: usb and 1394 to the USB requests, the network wires to the network
// pipes, which refuse control requests.
TEST_F(UsbObjectPublic, IoctlChecksInOrderThenTakesTheRoadOfTheWire)
{
    COsUsbImpl& r = *m_posusb->m_posusbimpl;
    // Larger than any size passed below, so even the refused 4097 bytes lie inside the buffer.
    char acData[8192] = {};
    uint32_t u32Returned = 0;
    TqvLogCapture logcapture;
    // The same oversized request is sent in three states: no record, found but not open, and open.
    // It is wrong in size each time, so the line logged shows which check comes first.
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, acData, 4097, &u32Returned, 0), OS_STS_FAILURE);
    EXPECT_EQ(logcapture.Count("usb>>> must call init first..."), 1u) << logcapture.Text();

    const TqvListDevice device("usb", "models", "S100", 0x4a9, 0x1001);
    ASSERT_EQ(m_posusb->Init(1, TqvDeviceList({device}).c_str(), "<simulation>once</simulation>", nullptr),
              OS_STS_SUCCESS);
    OsUsbFind osusbfind{};
    ASSERT_EQ(m_posusb->FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
    ASSERT_EQ(r.m_blSimulation, 1);
    // Set by hand because no open takes place. With 4096, a request of 4097 is the smallest one
    // refused and 4096 the largest one taken; both are tried below.
    r.m_u64ChunkSize = 4096; // what the open computes for the wire
    logcapture.Clear();
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, acData, 4097, &u32Returned, 0), OS_STS_FAILURE);
    EXPECT_EQ(logcapture.Count("m_posusbimpl is null..."), 1u) << "found but not open: " << logcapture.Text();
    EXPECT_FALSE(logcapture.Contains("exceeds")) << "the open check comes first";

    // Open in simulation: nothing but the flag and the link state.
    r.m_lIsOpen = 1;
    r.m_posusbinfo->osusbfind.eosusbconnection = 1;
    for (int32_t i32Pipe : {OS_USBPIPE_BULKOUT, OS_USBPIPE_CONTROL})
    {
        // The table is flat: each pipe has OS_USBCALLBACK_KINDS slots in a row, and the last term
        // picks the simulation slot. The casts only store the address, and a function may be
        // called only through its own type, so the parameters of Simulate must match the type this
        // slot is called with.
        r.m_apfnCallback[i32Pipe * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_SIMULATION] =
            reinterpret_cast<OsUsbCallbackFn>(reinterpret_cast<void (*)()>(&Simulate));
    }
    s_vsimulated.clear();
    logcapture.Clear();
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, acData, 4097, &u32Returned, 0), OS_STS_FAILURE);
    EXPECT_EQ(logcapture.Count("usb>>> ioctl data size exceeds max chunk size...4097 > 4096"), 1u)
        << logcapture.Text();
    EXPECT_TRUE(s_vsimulated.empty()) << "a refused request reached the device";
    // A size equal to the chunk size passes. The returned count shows that the value written by
    // Simulate reaches the caller.
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, acData, 4096, &u32Returned, 0), OS_STS_SUCCESS);
    ASSERT_EQ(s_vsimulated.size(), 1u);
    EXPECT_EQ(s_vsimulated[0].u32DataSize, 4096u);
    EXPECT_EQ(u32Returned, 4096u);

    struct Case
    {
        // A plain number rather than the enumeration, so that the table can also hold the
        // unrecognized 3 and 0.
        int32_t i32Wire;
        EOSSTS eosstsExpected;
        bool blDevice; // the simulated USB device saw the request
        const char* szLine;
    };
    const Case acase[] = {
        {OS_USBWIRE_USB, OS_STS_SUCCESS, true, nullptr},
        {OS_USBPIPE_1394, OS_STS_SUCCESS, true, nullptr},
        {OS_USBWIRE_ETHER, OS_STS_FAILURE, false, "usb>>> control not supported for sockets..."},
        {OS_USBWIRE_WIFI, OS_STS_FAILURE, false, "usb>>> control not supported for sockets..."},
        {OS_USBPIPE_STATICIP, OS_STS_FAILURE, false, "usb>>> control not supported for sockets..."},
        {3, OS_STS_FAILURE, false, "unrecognized eosusbwire...3"},
        {0, OS_STS_FAILURE, false, "unrecognized eosusbwire...0"},
    };
    uint8_t au8Setup[8] = {0x40, 1, 0, 0, 0, 0, 0, 0};
    for (const Case& c : acase)
    {
        r.m_posusbinfo->osusbfind.eosusbwire = static_cast<eosusbwire>(c.i32Wire);
        s_vsimulated.clear();
        logcapture.Clear();
        // The request carries a command but no data, so the size check passes in each case and the
        // wire alone decides the result.
        EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_CONTROL, au8Setup, sizeof au8Setup, nullptr, 0, &u32Returned, 0),
                  c.eosstsExpected)
            << c.i32Wire;
        EXPECT_EQ(!s_vsimulated.empty(), c.blDevice) << c.i32Wire;
        if (c.szLine)
        {
            EXPECT_EQ(logcapture.Count(c.szLine), 1u) << c.i32Wire << ": " << logcapture.Text();
        }
    }
    // The last case left the unrecognized wire 0 in the record. Wire and open flag are set back
    // before TearDown destroys the object, which was never really opened.
    r.m_posusbinfo->osusbfind.eosusbwire = OS_USBWIRE_USB;
    r.m_lIsOpen = 0;
}

// A time-out given in seconds reaches the pipe in milliseconds; the old one
// comes back in milliseconds, and seconds too many for a 32-bit count of
// milliseconds wait as long as can be said instead of wrapping round.
TEST_F(UsbObjectPublic, SetTimeoutTakesSecondsAndAnswersMilliseconds)
{
    COsUsbImpl& r = *m_posusb->m_posusbimpl;
    const TqvListDevice device("usb", "models", "S100", 0x4a9, 0x1001);
    ASSERT_EQ(m_posusb->Init(1, TqvDeviceList({device}).c_str(), "<simulation>once</simulation>", nullptr),
              OS_STS_SUCCESS);
    OsUsbFind osusbfind{};
    ASSERT_EQ(m_posusb->FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
    // Nothing was set before, so the old value answered is the initial one, already in
    // milliseconds.
    EXPECT_EQ(m_posusb->SetTimeout(OS_USBPIPE_BULKIN, 5), OS_USBIMPL_SOCKETTIMEOUTMS);
    EXPECT_EQ(r.m_aulSocketTimeout[OS_USBPIPE_BULKIN], 5000u);
    EXPECT_EQ(m_posusb->SetTimeout(OS_USBPIPE_BULKIN, 0), 5000u);
    EXPECT_EQ(r.m_aulSocketTimeout[OS_USBPIPE_BULKIN], 0u) << "0 stands for the default";
    // The limit is 4,294,967,295 ms: 4,294,967 s still fit, one second more does not. Wrapped
    // round, 4,294,968,000 would become a wait of just 704 ms. The old value answered is the
    // stored 0, not the default it stands for.
    EXPECT_EQ(m_posusb->SetTimeout(OS_USBPIPE_BULKIN, 4294968), 0u);
    EXPECT_EQ(r.m_aulSocketTimeout[OS_USBPIPE_BULKIN], 0xFFFFFFFFu) << "4,294,968,000 ms does not fit";
}
} // namespace
