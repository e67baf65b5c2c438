// What the device-monitor tests of one service share: the services
// started, a system folder of program families (TqvMonitorSystem), a
// filters folder that TQV_MONITORFOLDER names, and the service's lists
// folder. A test class adds its families and configuration in its own
// SetUp after calling this one's, and calls this TearDown last.
#pragma once

#include "os_coscfg.h"
#include "os_cosusb.h"
#include "tqv_monitorsystem.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

class TqvMonitorServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        m_psystem = std::make_unique<TqvMonitorSystem>();
        m_strFilters = m_tempdir.Join("filters");
        std::filesystem::create_directories(m_strFilters);
        m_penv = std::make_unique<TqvScopedEnv>("TQV_MONITORFOLDER", m_strFilters.c_str());
        char szFolder[512] = "";
        OsUsbListsFolder(szFolder, sizeof(szFolder), true, true);
        m_strLists = szFolder;
    }
    void TearDown() override
    {
        m_penv.reset();
        m_psystem.reset();
        OsServicesStop();
    }

    TqvTempDir m_tempdir;
    std::unique_ptr<TqvMonitorSystem> m_psystem;
    std::unique_ptr<TqvScopedEnv> m_penv;
    std::string m_strFilters;
    std::string m_strLists;
};
