// What the button-monitoring tests share: a scratch root and a system
// folder of two families built from the tests' fake libraries ("drv" has
// only a device library, so its buttons go the driver road; "evt" also has
// the deviceevent library that selects the event road), the request log of
// the fake libraries, and device texts.
#pragma once

#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_platclock.h"
#include "tqv_devicelisttext.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class MonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsPlatSleepSetDivisorForTest(1000);
        // A trusted folder below the test program's own, one per process.
        m_strSystem = std::string(TQV_DEVICELIB_SYSTEM) + "/../monitor-" + std::to_string(getpid());
        std::filesystem::remove_all(m_strSystem);
        const std::string strLib = std::string(TQV_DEVICELIB_SYSTEM) + "/acme/lib/";
        std::filesystem::create_directories(m_strSystem + "/drv/lib");
        std::filesystem::create_directories(m_strSystem + "/evt/lib");
        std::filesystem::copy_file(strLib + "device.so", m_strSystem + "/drv/lib/device.so");
        std::filesystem::copy_file(strLib + "device.so", m_strSystem + "/evt/lib/device.so");
        std::filesystem::copy_file(strLib + "deviceevent.so", m_strSystem + "/evt/lib/deviceevent.so");
        m_strRoot = m_tempdir.Path();
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY, m_strSystem.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY, m_strRoot.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED, m_strRoot.c_str());
        std::filesystem::create_directories(m_strRoot + "/vqscannerservice/filters");
        std::filesystem::create_directories(m_strRoot + "/vqscannerservice/lists");
        m_strLog = m_tempdir.Join("requests.log");
    }
    void TearDown() override
    {
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
        std::filesystem::remove_all(m_strSystem);
    }

    // The requests the fake libraries saw, in order.
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> v;
        std::istringstream stream(TqvReadFile(m_strLog));
        for (std::string strLine; std::getline(stream, strLine);)
        {
            v.push_back(strLine);
        }
        return v;
    }
    size_t Count(const std::string& a_strRequest) const
    {
        size_t sizet = 0;
        for (const std::string& str : Requests())
        {
            sizet += str == a_strRequest ? 1 : 0;
        }
        return sizet;
    }
    void ClearRequests() const { std::filesystem::remove(m_strLog); }

    // A device text of the family on the wire, as the service writes it.
    static std::string Device(const std::string& a_strFamily, const std::string& a_strWire,
                              const std::string& a_strSerial = "SN1", uint32_t a_u32Pid = 0x1001)
    {
        TqvListDevice device(a_strWire, "models", "S100", 0x4a9, a_u32Pid);
        device.strFolder = a_strFamily;
        device.strSerial = a_strSerial;
        device.strDevicefilename = "usbscan0";
        return TqvWrittenDevice(device);
    }

    // The family's ".buttons" file.
    void WriteButtons(const std::string& a_strFamily, const std::string& a_strText) const
    {
        TqvWriteFile(m_strRoot + "/vqscannerservice/filters/" + a_strFamily + ".buttons", a_strText);
    }

    // Calls the callback the loaded library keeps under the name (the
    // library must be loaded, with TQV_DEVICELIB_DEFER set).
    bool Fire(const std::string& a_strFamily, const char* a_szLibrary, const char* a_szName, const char* a_szExtra,
              OsUsbFind* a_posusbfind = nullptr) const
    {
        std::string strPath = m_strSystem + "/" + a_strFamily + "/lib/" + a_szLibrary + ".so";
        void* pv = dlopen(strPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!pv)
        {
            return false;
        }
        using Fn = int (*)(const char*, const char*, OsUsbFind*);
        auto pfn = reinterpret_cast<Fn>(dlsym(pv, "TqvDeviceLibFire"));
        bool blFired = pfn && pfn(a_szName, a_szExtra, a_posusbfind) == 1;
        dlclose(pv);
        return blFired;
    }

    // Waits up to the seconds for the condition.
    static bool WaitUntil(const std::function<bool()>& a_fn, int a_iSeconds = 20)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(a_iSeconds);
        while (!a_fn())
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    TqvTempDir m_tempdir;
    std::string m_strSystem;
    std::string m_strRoot;
    std::string m_strLog;
};
