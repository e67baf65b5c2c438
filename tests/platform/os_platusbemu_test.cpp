// The emulated scanners of tests/support/tqv_usbemu.h as other programs see
// them: a child process under the preload lists and reads the device.
#include "tqv_testenv.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <string>

TEST(UsbEmuBench, ChildProcessReadsDescriptorsAndStrings)
{
    TqvUsbBench bench;
    TqvUsbEmuScanner* pscanner = bench.Plug(TqvUsbEmuStillImage("EMU-77"));
    // lsusb -v reads the descriptors from sysfs and the strings through
    // control transfers that the handler in this process answers.
    TqvRunResult result = TqvRun("/usr/bin/lsusb", {"-v", "-d", "04a9:1905"}, bench.ChildEnv());
    ASSERT_EQ(result.iExitCode, 0) << result.strOutput;
    EXPECT_NE(result.strOutput.find("idVendor           0x04a9"), std::string::npos) << result.strOutput;
    EXPECT_NE(result.strOutput.find("iSerial                 3 EMU-77"), std::string::npos) << result.strOutput;
    EXPECT_NE(result.strOutput.find("bInterfaceClass         6"), std::string::npos) << result.strOutput;
    EXPECT_NE(result.strOutput.find("wMaxPacketSize     0x0200"), std::string::npos) << result.strOutput;
    EXPECT_GT(pscanner->Clients(), 0u);
    // Unplugged, it is no longer listed.
    bench.Unplug(pscanner);
    result = TqvRun("/usr/bin/lsusb", {"-d", "04a9:1905"}, bench.ChildEnv());
    EXPECT_NE(result.iExitCode, 0) << result.strOutput;
}
