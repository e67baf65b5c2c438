// The Wi-Fi back-end choice, the owner marks of the NetworkManager back end
// and the pure readers of nmcli's terse output.
#include "os_platwlan.h"

#include "os_platerror.h"
#include "os_platnumber.h"
#include "os_platprocess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

// The NetworkManager back end (os_platwlannm.cpp).
const OsPlatWlanBackend* OsPlatWlanNmBackend();

namespace
{
// Not owned: a table set here must stay alive while it is in use. It is atomic because slots are
// used from several threads.
std::atomic<const OsPlatWlanBackend*> s_pbackendForTest{nullptr};
} // namespace

const OsPlatWlanBackend* OsPlatWlanBackendGet()
{
    // Loaded once, so the test and the result use the same pointer. Without an override the
    // NetworkManager back end is asked on each call; its answer is not cached here.
    const OsPlatWlanBackend* pbackend = s_pbackendForTest.load();
    return pbackend ? pbackend : OsPlatWlanNmBackend();
}

void OsPlatWlanBackendSetForTest(const OsPlatWlanBackend* a_pbackend)
{
    s_pbackendForTest.store(a_pbackend);
}

std::string OsPlatWlanMarkFolder()
{
    return OsPlatServiceRunFolder() + "/tqv-wlan";
}

std::vector<std::string> OsPlatWlanNmFields(const std::string& a_strLine)
{
    // Starts with one empty field, so an empty line gives one field and "a:" gives two.
    std::vector<std::string> vstr(1);
    for (size_t ii = 0; ii < a_strLine.size(); ++ii)
    {
        const char ch = a_strLine[ii];
        // An escaped character is taken literally and cannot separate fields: "a\:b:c" gives "a:b"
        // and "c". A backslash at the very end is kept as text.
        if (ch == '\\' && ii + 1 < a_strLine.size())
        {
            vstr.back() += a_strLine[++ii];
        }
        else if (ch == ':')
        {
            vstr.emplace_back();
        }
        else if (ch != '\n' && ch != '\r')
        {
            vstr.back() += ch;
        }
    }
    return vstr;
}

bool OsPlatWlanHexBytes(const std::string& a_strHex, std::vector<uint8_t>* a_pvu8)
{
    // Empty text succeeds with no bytes, so a caller that needs content must check for it. After a
    // failure the output is empty too.
    a_pvu8->clear();
    if (a_strHex.size() % 2)
    {
        return false;
    }
    for (size_t ii = 0; ii < a_strHex.size(); ii += 2)
    {
        const int iHigh = OsPlatHexDigit(a_strHex[ii]);
        const int iLow = OsPlatHexDigit(a_strHex[ii + 1]);
        if (iHigh < 0 || iLow < 0)
        {
            a_pvu8->clear();
            return false;
        }
        a_pvu8->push_back(static_cast<uint8_t>(iHigh << 4 | iLow));
    }
    return true;
}

std::vector<OsPlatWlanNetwork> OsPlatWlanNmParseNetworks(const std::string& a_strOutput)
{
    // As an example, "*:4142:70:WPA2" becomes a connected network with the bytes 41 42, signal 70
    // and security "WPA2". The profile name stays empty, as this output has none.
    std::vector<OsPlatWlanNetwork> vnetwork;
    size_t sizetAt = 0;
    while (sizetAt < a_strOutput.size())
    {
        size_t sizetEnd = a_strOutput.find('\n', sizetAt);
        if (sizetEnd == std::string::npos)
        {
            sizetEnd = a_strOutput.size();
        }
        const std::vector<std::string> vstr = OsPlatWlanNmFields(a_strOutput.substr(sizetAt, sizetEnd - sizetAt));
        // Moves past the newline; after a last line without one this lies beyond the end and stops
        // the loop.
        sizetAt = sizetEnd + 1;
        // A line that does not fit is dropped and the others still count. 32 bytes is the longest
        // network name that Wi-Fi allows.
        OsPlatWlanNetwork network;
        // A hidden network has no name: nothing to show or connect to by name.
        if (vstr.size() != 4 || !OsPlatWlanHexBytes(vstr[1], &network.vu8Ssid) || network.vu8Ssid.empty() ||
            network.vu8Ssid.size() > 32)
        {
            continue;
        }
        network.blConnected = vstr[0] == "*";
        // The signal in per cent; anything else counts as none.
        int64_t i64Signal = 0;
        network.i32Signal = OsPlatNumberReadSigned(vstr[2].c_str(), 10, 0, 100, &i64Signal) == OS_PLATNUMBER_OK
                                ? static_cast<int32_t>(i64Signal)
                                : 0;
        network.strSecurity = vstr[3];
        vnetwork.push_back(network);
    }
    return vnetwork;
}
