#include "tqv_logcapture.h"

#include "tqv_testenv.h"

#include "os_coslog.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

TqvLogCapture::TqvLogCapture(int a_iDebug)
    : m_strPath(m_tempdir.Join("capture.log")), m_poslogPrevious(g_poslog),
      m_poslog(new COsLog("capture", m_strPath.c_str(), a_iDebug, ""))
{
    g_poslog = m_poslog;
}

namespace
{
// Captures that have ended. A thread of the code under test may have taken
// the capture's log just before it ended and still be writing its line (a
// device thread that ends on its own after a close from its own callback, a
// watch stopped only later): the log object stays alive, idle, for the
// rest of the process, so that such a line never runs into freed memory. It
// is never deleted, not even at exit, where a thread that ended on its own
// was never joined; the list keeps it reachable.
struct RetiredLogs
{
    std::mutex mutex;
    std::vector<COsLog*> vposlog;
};

RetiredLogs& Retired()
{
    static RetiredLogs* s_pretiredlogs = new RetiredLogs;
    return *s_pretiredlogs;
}
} // namespace

TqvLogCapture::~TqvLogCapture()
{
    g_poslog = m_poslogPrevious;
    RetiredLogs& retired = Retired();
    std::lock_guard<std::mutex> lock(retired.mutex);
    retired.vposlog.push_back(m_poslog);
}

bool TqvLogCapture::WaitFor(const std::string& a_strText, int a_iMs) const
{
    return TqvWaitUntil([&] { return Contains(a_strText); }, a_iMs);
}

std::string TqvLogCapture::Text() const
{
    return TqvReadFile(m_strPath);
}

void TqvLogCapture::Clear()
{
    std::ofstream stream(m_strPath, std::ios::trunc);
}

size_t TqvLogCapture::Count(const std::string& a_strText) const
{
    const std::string strLog = Text();
    size_t sizetCount = 0;
    for (size_t pos = a_strText.empty() ? std::string::npos : strLog.find(a_strText); pos != std::string::npos;
         pos = strLog.find(a_strText, pos + a_strText.size()))
    {
        ++sizetCount;
    }
    return sizetCount;
}
