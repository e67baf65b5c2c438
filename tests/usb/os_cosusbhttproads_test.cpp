// The HTTP channel's threads on both roads against the same fake scanner
// API: from the start through settings and registration to a button pressed
// on the scanner that ends in the ".events" file with its program; the
// sequence number carried into the next poll; refused and broken frames on
// the USB road.
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosusbhttp.h"
#include "os_platclock.h"
#include "tqv_devicelisttext.h"
#include "tqv_fakescannerapi.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"
#include "tqv_usbhttproad.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace
{
class UsbHttpRoads : public TqvUsbHttpRoad
{
};

TEST_F(UsbHttpRoads, UsbButtonPressReachesTheEventsFile)
{
    TqvFakeScannerApi fake(true);
    ASSERT_NE(fake.Port(), 0);
    TqvFakeScannerUsb fakescannerusb(fake.UsbFd());
    TqvListDevice device("usb", "models", "S100", 0x4a9, 0x1234);
    device.strDevicefilename = "\\\\.\\Usbscan1001";
    TqvWriteFile(m_tempdir.Join("pnp.list"), TqvDeviceList({device}));
    ButtonPressReachesTheEventsFile(&fake);
}

TEST_F(UsbHttpRoads, NetworkButtonPressReachesTheEventsFile)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root: the fake scanner listens on port 80 of a loopback address";
    }
    // A loopback address of this process's own, so parallel tests never meet.
    const std::string strAddress = "127.77." + std::to_string((getpid() >> 8) & 0xff) + "." +
                                   std::to_string((getpid() & 0xff) | 1);
    TqvFakeScannerApi fake(false, strAddress, 80);
    ASSERT_NE(fake.Port(), 0);
    TqvListDevice device("ether", "models", "S100", 0x4a9, 0x1234);
    device.strIpv4 = strAddress;
    TqvWriteFile(m_tempdir.Join("pnp.list"), TqvDeviceList({device}));
    ButtonPressReachesTheEventsFile(&fake);
}

// Reading reply frames: broken lengths end the read with 1 before any
// memory is taken; frames of another type are passed over; refusals map to
// their statuses.
TEST_F(UsbHttpRoads, UsbReplyFramesAreCheckedBeforeUse)
{
    struct Case
    {
        const char* szName;
        std::string strBytes;
        uint8_t u8StopOnError;
        EOSSTS eosstsExpected;
        std::string strBody;
    };
    auto Frame = [](char a_chType, const std::string& a_strText) {
        const uint32_t u32Total = static_cast<uint32_t>(a_strText.size() + 8);
        std::string str(8, '\0');
        for (int i = 0; i < 4; ++i)
        {
            str[i] = static_cast<char>((u32Total >> (8 * i)) & 0xff);
        }
        str[4] = a_chType;
        return str + a_strText;
    };
    const Case acase[] = {
        {"length 0", std::string("\0\0\0\0", 4), 0, OS_STS_FAILURE, ""},
        {"length 7", std::string("\7\0\0\0", 4), 0, OS_STS_FAILURE, ""},
        {"length 2^32 - 1", std::string("\xff\xff\xff\xff", 4), 0, OS_STS_FAILURE, ""},
        {"no body", Frame('9', "Status: 200\r\n\r\n"), 0, OS_STS_FAILURE, ""},
        {"another type first", Frame('8', "Status: 200\r\n\r\nno") + Frame('9', "Status: 200\r\n\r\nyes"), 0,
         OS_STS_SUCCESS, "yes"},
        {"busy", Frame('9', "Status: 429\r\n\r\n{}"), 0, OS_STS_NODATA, ""},
        {"refused", Frame('9', "Status: 403\r\n\r\n{}"), 0, OS_STS_NOTOWNER, ""},
        {"error with stop-on-error", Frame('9', "Status: 500\r\n\r\n{}"), 1, OS_STS_FAILURE, ""},
        {"408 without stop-on-error waits on", Frame('9', "Status: 408\r\n\r\n{}"), 0, OS_STS_TIMEOUT, ""},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        TqvFakeScannerApi fake(true);
        ASSERT_NE(fake.Port(), 0);
        TqvFakeScannerUsb fakescannerusb(fake.UsbFd());
        COsUsbHttp channel(-1, m_tempdir.Path().c_str(), nullptr, 1, nullptr, 0);
        ASSERT_EQ(channel.UsbOpen(), OS_STS_SUCCESS);
        ASSERT_TRUE(fake.RawFrame(c.strBytes));
        char* szReply = nullptr;
        uint32_t u32Reply = 0;
        EXPECT_EQ(channel.MonitorUsbRead(&szReply, &u32Reply, 300, '9', c.u8StopOnError, nullptr), c.eosstsExpected);
        EXPECT_EQ(szReply ? std::string(szReply) : std::string(), c.strBody);
        if (szReply)
        {
            OS_MEM_FREE(szReply);
        }
        channel.UsbClose();
    }
}
} // namespace
