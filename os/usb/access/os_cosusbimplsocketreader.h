// A pipe's connection as the message framing reads it: every read waits up
// to the pipe's time-out (milliseconds, capped to what a wait takes).
#pragma once

#include "os_cossocket.h"
#include "os_cosusbimplsocketmsg.h"

#include <climits>

class OsUsbSocketConnReader : public OsUsbSocketReader
{
public:
    OsUsbSocketConnReader(COsSocket* a_possocket, uint32_t a_ulTimeout)
        : m_possocket(a_possocket),
          m_i32Timeout(a_ulTimeout > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int32_t>(a_ulTimeout))
    {
    }
    EOSSTS Read(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received) override
    {
        return m_possocket->Read(a_pvBuffer, a_u32Size, a_pu32Received, m_i32Timeout, 0, nullptr, nullptr, true);
    }

private:
    COsSocket* m_possocket;
    int32_t m_i32Timeout;
};
