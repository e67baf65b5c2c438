// OsSocketPing against the loopback of this machine and of a network
// namespace of the test's own, where echo answers can be switched off.
#include "os_cossocket.h"

#include "tqv_logcapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace
{
bool CanPing()
{
    int iFd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (iFd < 0)
    {
        iFd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    }
    if (iFd < 0)
    {
        return false;
    }
    close(iFd);
    return true;
}

bool LoopbackUp()
{
    int iFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr = {};
    std::strcpy(ifr.ifr_name, "lo");
    bool blUp = ioctl(iFd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    blUp = blUp && ioctl(iFd, SIOCSIFFLAGS, &ifr) == 0;
    close(iFd);
    return blUp;
}

bool IgnoreEcho(bool a_blIgnore)
{
    int iFd = open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY | O_CLOEXEC);
    bool blDone = iFd >= 0 && write(iFd, a_blIgnore ? "1" : "0", 1) == 1;
    if (iFd >= 0)
    {
        close(iFd);
    }
    return blDone;
}

// Runs the pings in a child inside a new network namespace, which ends with
// the child: each result as one byte of the exit status's bits.
int InNamespace()
{
    pid_t pid = fork();
    if (pid == 0)
    {
        if (unshare(CLONE_NEWNET) != 0)
        {
            _exit(250);
        }
        // Loopback still down: the request cannot go out.
        int iDown = OsSocketPing("127.0.0.1", 1, 100);
        if (!LoopbackUp() || !IgnoreEcho(true))
        {
            _exit(251);
        }
        // Nobody answers; the request itself comes back to a raw socket
        // on loopback and must not count as an answer.
        int iIgnored = OsSocketPing("127.0.0.1", 2, 150);
        IgnoreEcho(false);
        int iAnswered = OsSocketPing("127.0.0.1", 1, 2000);
        _exit(iDown | (iIgnored << 2) | (iAnswered << 5));
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}
} // namespace

TEST(SocketPing, LoopbackAnswers)
{
    if (!CanPing())
    {
        GTEST_SKIP() << "neither raw nor ping sockets may be opened by this user";
    }
    EXPECT_EQ(OsSocketPing("127.0.0.1", 2, 2000), OS_STS_SUCCESS);
    EXPECT_EQ(OsSocketPing("localhost", 1, 2000), OS_STS_SUCCESS);
    TqvLogCapture capture;
    EXPECT_EQ(OsSocketPing("", 1, 100), OS_STS_FAILURE);
    EXPECT_EQ(OsSocketPing(nullptr, 1, 100), OS_STS_FAILURE);
}

TEST(SocketPing, OnlyARealAnswerCounts)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "a network namespace of the test's own needs root";
    }
    int iResult = InNamespace();
    ASSERT_GE(iResult, 0);
    ASSERT_LT(iResult, 250) << "namespace set-up failed: " << iResult;
    EXPECT_EQ(iResult & 3, OS_STS_FAILURE) << "loopback down";
    EXPECT_EQ((iResult >> 2) & 7, OS_STS_TIMEOUT) << "echo answers off";
    EXPECT_EQ(iResult >> 5, OS_STS_SUCCESS) << "echo answers on";
}
