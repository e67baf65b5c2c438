// Builds multicast DNS datagrams byte by byte for tests and benchmarks: well
// formed announcements as a scanner sends them, and hostile ones by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

class TqvMdnsMessage
{
public:
    std::vector<uint8_t> m_vecu8;

    // A header with the counts (questions, answers, authorities, additionals).
    TqvMdnsMessage& Header(uint16_t a_usId, uint16_t a_usFlags, uint16_t a_usQd, uint16_t a_usAn, uint16_t a_usNs,
                           uint16_t a_usAr)
    {
        for (uint16_t us : {a_usId, a_usFlags, a_usQd, a_usAn, a_usNs, a_usAr})
        {
            U16(us);
        }
        return *this;
    }
    TqvMdnsMessage& U8(uint8_t a_u8)
    {
        m_vecu8.push_back(a_u8);
        return *this;
    }
    TqvMdnsMessage& U16(uint16_t a_us)
    {
        m_vecu8.push_back(static_cast<uint8_t>(a_us >> 8));
        m_vecu8.push_back(static_cast<uint8_t>(a_us));
        return *this;
    }
    TqvMdnsMessage& U32(uint32_t a_u32)
    {
        U16(static_cast<uint16_t>(a_u32 >> 16));
        return U16(static_cast<uint16_t>(a_u32));
    }
    TqvMdnsMessage& Bytes(const std::string& a_str)
    {
        m_vecu8.insert(m_vecu8.end(), a_str.begin(), a_str.end());
        return *this;
    }
    // One label (any length byte the caller gives; the text as it is).
    TqvMdnsMessage& Label(const std::string& a_str)
    {
        U8(static_cast<uint8_t>(a_str.size()));
        return Bytes(a_str);
    }
    // The labels of a dotted name; with a pointer the name ends in it, else in the root.
    TqvMdnsMessage& Name(const std::string& a_strDotted, int a_iPointer = -1)
    {
        size_t sizetStart = 0;
        while (sizetStart < a_strDotted.size())
        {
            size_t sizetDot = a_strDotted.find('.', sizetStart);
            if (sizetDot == std::string::npos)
            {
                sizetDot = a_strDotted.size();
            }
            Label(a_strDotted.substr(sizetStart, sizetDot - sizetStart));
            sizetStart = sizetDot + 1;
        }
        return a_iPointer >= 0 ? Pointer(static_cast<uint16_t>(a_iPointer)) : U8(0);
    }
    TqvMdnsMessage& Pointer(uint16_t a_usOffset) { return U16(static_cast<uint16_t>(0xC000 | a_usOffset)); }
    // Type, class, TTL and a data length; the data follows through the other calls.
    TqvMdnsMessage& Fixed(uint16_t a_usType, uint16_t a_usClass, uint32_t a_u32Ttl, uint16_t a_usLength)
    {
        U16(a_usType).U16(a_usClass).U32(a_u32Ttl);
        return U16(a_usLength);
    }
    size_t Size() const { return m_vecu8.size(); }
    const uint8_t* Data() const { return m_vecu8.data(); }

    // A scanner's announcement with compressed names: PTR
    // "_scanner._tcp.local" -> "<instance>._scanner._tcp.local", SRV of the
    // instance -> "<host>.local" port, TXT strings of the instance, A and
    // AAAA of the host; each with the TTL given for its type.
    static TqvMdnsMessage Announcement(const std::string& a_strInstance, const std::string& a_strHost,
                                       uint16_t a_usPort, const std::vector<std::string>& a_vecstrTxt,
                                       uint32_t a_u32TtlPtr = 4500, uint32_t a_u32TtlSrv = 120,
                                       uint32_t a_u32TtlTxt = 4500, uint32_t a_u32TtlA = 120)
    {
        TqvMdnsMessage m;
        m.Header(0, 0x8400, 0, 5, 0, 0);
        const uint16_t usService = static_cast<uint16_t>(m.Size());
        m.Name("_scanner._tcp.local");
        const uint16_t usLocal = static_cast<uint16_t>(usService + 1 + 8 + 1 + 4);
        m.Fixed(12, 1, a_u32TtlPtr, static_cast<uint16_t>(1 + a_strInstance.size() + 2));
        const uint16_t usInstance = static_cast<uint16_t>(m.Size());
        m.Label(a_strInstance).Pointer(usService);
        m.Pointer(usInstance).Fixed(33, 0x8001, a_u32TtlSrv, static_cast<uint16_t>(6 + 1 + a_strHost.size() + 2));
        m.U16(0).U16(0).U16(a_usPort);
        const uint16_t usHost = static_cast<uint16_t>(m.Size());
        m.Label(a_strHost).Pointer(usLocal);
        size_t sizetTxt = 0;
        for (const std::string& str : a_vecstrTxt)
        {
            sizetTxt += 1 + str.size();
        }
        m.Pointer(usInstance).Fixed(16, 0x8001, a_u32TtlTxt, static_cast<uint16_t>(sizetTxt));
        for (const std::string& str : a_vecstrTxt)
        {
            m.Label(str);
        }
        m.Pointer(usHost).Fixed(1, 0x8001, a_u32TtlA, 4).U8(169).U8(254).U8(7).U8(9);
        m.Pointer(usHost).Fixed(28, 0x8001, a_u32TtlA, 16).U16(0xfe80);
        for (int i = 0; i < 5; ++i)
        {
            m.U16(0);
        }
        return m.U16(0x0007).U8(0).U8(9);
    }
};
