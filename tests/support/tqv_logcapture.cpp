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
