#include "tqv_logcapture.h"

#include "tqv_testenv.h"

#include "os_coslog.h"

#include <fstream>
#include <sstream>

TqvLogCapture::TqvLogCapture(int a_iDebug)
    : m_strPath(m_tempdir.Join("capture.log")), m_poslogPrevious(g_poslog),
      m_poslog(new COsLog("capture", m_strPath.c_str(), a_iDebug, ""))
{
    g_poslog = m_poslog;
}

TqvLogCapture::~TqvLogCapture()
{
    g_poslog = m_poslogPrevious;
    delete m_poslog;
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
