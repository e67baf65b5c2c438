// The receiving side of a hand-over between processes, as a transfer on a
// pipe meets it: the data another process left for the pipe stand for the
// transfer's data (os_cosusbremote.h has the design).
#include "os_cosusbimpl.h"

#include "os_cosstring.h"

#include <algorithm>

EOSSTS COsUsbImpl::TakeAlternate(int32_t a_eosusbpipe, void* a_pvBuffer, uint32_t a_ulSize, uint32_t* a_pulReceived,
                                 uint32_t* a_pulOffered, OsUsbCallback* a_posusbcallback)
{
    *a_pulReceived = 0;
    *a_pulOffered = 0;
    const OsUsbInfo* posusbinfo = m_posusbinfo;
    if (!posusbinfo)
    {
        return OS_STS_FAILURE;
    }
    const OsUsbFind& osusbfind = posusbinfo->osusbfind;
    OsUsbAlternate osusbalternate{};
    bool blLost = false;
    const EOSSTS eossts = OsUsbAlternateTake(osusbfind.lVid, osusbfind.lPid, osusbfind.szSerialNumber, a_eosusbpipe,
                                             a_pvBuffer, a_ulSize, a_pulReceived, &osusbalternate, &blLost);
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    // More was offered than the buffer took: the sender's count says how much.
    *a_pulOffered = blLost ? std::max(osusbalternate.sizetData, *a_pulReceived + 1) : *a_pulReceived;
    if (a_posusbcallback)
    {
        a_posusbcallback->ulAlternateVid = osusbalternate.lVid;
        a_posusbcallback->ulAlternatePid = osusbalternate.lPid;
        SStrCpy(a_posusbcallback->szAlternateSerialNumber, sizeof a_posusbcallback->szAlternateSerialNumber,
                osusbalternate.szSerialNumber);
    }
    return OS_STS_SUCCESS;
}
