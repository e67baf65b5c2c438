/*
 * Puts the machine to sleep by writing short texts to kernel files under /sys, behind a table of
 * four function pointers. Callers fetch the table in force with OsPlatPowerBackendGet and call
 * through it; a table given to OsPlatPowerBackendSet is copied and replaces all four steps at
 * once. The mutex guards the choice of the table, not the calls made through it.
 */
#include "os_platpower.h"

#include "os_platerror.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace
{
bool WriteText(const char* a_szPath, const std::string& a_strText)
{
    int iFd = open(a_szPath, O_WRONLY | O_CLOEXEC);
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    // The kernel takes such a value in one write, so a short count is a failure, not a reason to
    // write the rest.
    bool blOk = write(iFd, a_strText.data(), a_strText.size()) == static_cast<ssize_t>(a_strText.size());
    if (!blOk)
    {
        OsPlatSetLastErrorFromErrno();
    }
    close(iFd);
    return blOk;
}

bool RealSetWake(int64_t a_i64WakeUtc)
{
    // The alarm must be cleared before a new time is accepted.
    return WriteText("/sys/class/rtc/rtc0/wakealarm", "0") &&
           WriteText("/sys/class/rtc/rtc0/wakealarm", std::to_string(a_i64WakeUtc));
}

bool RealSuspend(bool a_blHibernate)
{
    return WriteText("/sys/power/state", a_blHibernate ? "disk" : "mem");
}

bool RealHybrid()
{
    // The hibernation image is written, then the machine powers off.
    return WriteText("/sys/power/disk", "shutdown") && WriteText("/sys/power/state", "disk");
}

void RealSettle()
{
    // With no descriptors given, poll merely sleeps, for up to 2000 ms.
    poll(nullptr, 0, 2000);
}

const OsPlatPowerBackend s_backendReal = {RealSetWake, RealSuspend, RealHybrid, RealSettle};
std::mutex s_mutex;
bool s_blReplaced = false;
OsPlatPowerBackend s_backendReplaced;
} // namespace

const OsPlatPowerBackend& OsPlatPowerBackendGet()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_blReplaced ? s_backendReplaced : s_backendReal;
}

void OsPlatPowerBackendSet(const OsPlatPowerBackend* a_pbackend)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_blReplaced = a_pbackend != nullptr;
    if (a_pbackend)
    {
        s_backendReplaced = *a_pbackend;
    }
}
