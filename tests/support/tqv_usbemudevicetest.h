// What the tests of an opened device share against one emulated scanner
// (tqv_usbemu.h): the bench with the scanner plugged in, the services with
// the registry view, the named objects and every common folder in scratch
// folders of the test, a plain device object that has found the scanner
// through the registry probe and can open it.
#pragma once

#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_platregistry.h"
#include "os_platsync.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

class TqvUsbEmuDeviceTest : public ::testing::Test
{
protected:
    // The one model of these tests: the still-image scanner of product 0x1905.
    static constexpr char s_szModels[] = "<devicelist>"
                                         "<device><group>models</group><devicetype>adf</devicetype><model>S1905</model>"
                                         "<usb><vid>0x04a9</vid><pid>0x1905</pid></usb></device>"
                                         "</devicelist>";

    explicit TqvUsbEmuDeviceTest(const char* a_szSerial) : m_szSerial(a_szSerial) {}

    void SetUp() override
    {
        ASSERT_TRUE(TqvUsbBench::InProcess()) << "runs under umockdev's preload (ctest sets LD_PRELOAD)";
        m_pbench = std::make_unique<TqvUsbBench>();
        m_pscanner = m_pbench->Plug(TqvUsbEmuStillImage(m_szSerial));
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsUsbScannerServiceModeResetForTest();
        OsPlatRegistrySetRoot(m_tempdirRegistry.Path().c_str());
        OsPlatSyncSetFolder(m_tempdirSync.Path().c_str());
        for (uint32_t u32Key : {OS_CFGKEY_COMMONDIRECTORY, OS_CFGKEY_ROOTCOMMONDIRECTORY,
                                OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED, OS_CFGKEY_DEVICEDIRECTORYSHARED})
        {
            g_poscfg->Set(OS_CFGSECTION_MAIN, u32Key, m_tempdirCommon.Path().c_str());
        }
    }
    // The device object goes first: its threads must not outlive the bench.
    void TearDown() override
    {
        m_posusb.reset();
        OsPlatSyncSetFolder(nullptr);
        OsPlatRegistrySetRoot(nullptr);
        OsServicesStop();
        OsUsbScannerServiceModeResetForTest();
        m_pbench.reset();
    }
    // A plain device object that has found the scanner: its record in *a_posusbfind.
    static std::unique_ptr<COsUsb> Found(OsUsbFind* a_posusbfind)
    {
        auto posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                               nullptr, 0, nullptr, 0);
        EXPECT_NE(posusb->m_posusbimpl, nullptr);
        EXPECT_EQ(posusb->Init(1, s_szModels, nullptr, nullptr), OS_STS_SUCCESS);
        *a_posusbfind = OsUsbFind{};
        EXPECT_EQ(posusb->FindFirst(a_posusbfind, "models"), OS_STS_SUCCESS);
        return posusb;
    }

    // Finds the scanner into m_posusb and opens it with bulk in 1, bulk out 2
    // and, unless the host is an image-acquisition driver, an interrupt line
    // on 3; a_fnRegister registers the host's callbacks before the open.
    void OpenFound(bool a_blWia, const std::function<void(COsUsb*)>& a_fnRegister)
    {
        OsUsbFind osusbfind;
        m_posusb = Found(&osusbfind);
        ASSERT_NE(osusbfind.posusbinfo, nullptr);
        a_fnRegister(m_posusb.get());
        OsUsbOpen osusbopen{};
        osusbopen.aosusbopenpipe[0] = {OS_USBPIPE_BULKIN, 1, 0, ""};
        osusbopen.aosusbopenpipe[1] = {OS_USBPIPE_BULKOUT, 2, 0, ""};
        if (!a_blWia)
        {
            osusbopen.aosusbopenpipe[2] = {OS_USBPIPE_INTERRUPT, 3, OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS, ""};
        }
        osusbopen.blWia = a_blWia ? 1 : 0;
        osusbopen.pvHandle = osusbfind.posusbinfo;
        TqvLogCapture logcapture(1);
        ASSERT_EQ(m_posusb->Open(&osusbopen, 0), OS_STS_SUCCESS) << logcapture.Text();
    }

    const char* m_szSerial;
    TqvScopedEnv m_envProbe{"TQV_FORCEPROBE", "0"}; // the registry probe
    TqvTempDir m_tempdirRegistry;
    TqvTempDir m_tempdirCommon;
    TqvTempDir m_tempdirSync;
    std::unique_ptr<TqvUsbBench> m_pbench;
    TqvUsbEmuScanner* m_pscanner = nullptr;
    std::unique_ptr<COsUsb> m_posusb;
};
