// A process-wide log written into a scratch folder for the length of a test,
// so that tests can check the lines the code under test writes.
#pragma once

#include "tqv_testenv.h"

#include <cstddef>
#include <string>

class COsLog;

class TqvLogCapture
{
public:
    explicit TqvLogCapture(int a_iDebug = 0);
    ~TqvLogCapture();
    TqvLogCapture(const TqvLogCapture&) = delete;
    TqvLogCapture& operator=(const TqvLogCapture&) = delete;

    // Everything written so far.
    std::string Text() const;
    bool Contains(const std::string& a_strText) const { return Text().find(a_strText) != std::string::npos; }
    // Waits at most the time for a line another thread writes; true once it is there.
    bool WaitFor(const std::string& a_strText, int a_iMs) const;
    // How many times the text was written (non-overlapping).
    size_t Count(const std::string& a_strText) const;
    // Forgets what was written so far.
    void Clear();

private:
    TqvTempDir m_tempdir;
    std::string m_strPath;
    COsLog* m_poslogPrevious;
    COsLog* m_poslog;
};
