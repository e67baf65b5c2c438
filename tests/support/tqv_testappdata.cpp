// Every test program works in a private application-data folder: a test that
// starts the services without choosing one must never create the company
// folders of the real machine (under /var/lib).
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace
{
class TqvPrivateAppData : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (std::getenv("TQV_APPDATADIR"))
        {
            return;
        }
        m_ptempdir = std::make_unique<TqvTempDir>();
        setenv("TQV_APPDATADIR", m_ptempdir->Path().c_str(), 1);
    }

    void TearDown() override
    {
        if (m_ptempdir)
        {
            unsetenv("TQV_APPDATADIR");
            m_ptempdir.reset();
        }
    }

private:
    std::unique_ptr<TqvTempDir> m_ptempdir;
};

[[maybe_unused]] ::testing::Environment* const s_penvironment =
    ::testing::AddGlobalTestEnvironment(new TqvPrivateAppData);
} // namespace
