// Reading pnp.list into memory: the header's sizes checked against their
// bounds, every slot's data read straight into the image, and the clean-up
// of slots whose publisher is gone. The caller holds the whole-file lock.
#include "os_cosusbpnplist.h"

#include "os_coslog.h"
#include "os_cosxmlvalue.h"
#include "os_platerror.h"
#include "os_platfileread.h"

#include <algorithm>
#include <cstring>

namespace
{
// Bytes of slot 0's data that hold the header.
constexpr uint32_t OS_PNPLIST_HEADERREAD = 511;
// A header text shorter than this is none.
constexpr size_t OS_PNPLIST_HEADERMIN = 33;

// A decimal number of at most nine digits and nothing else; 0 otherwise.
uint32_t HeaderNumber(const char* a_szHeader, const char* a_szOpen, const char* a_szClose)
{
    char szValue[16] = "";
    if (!OsXmlGetValue(a_szHeader, a_szOpen, a_szClose, szValue, false) || !szValue[0] ||
        std::strlen(szValue) > 9)
    {
        return 0;
    }
    uint32_t u32 = 0;
    for (const char* pch = szValue; *pch; ++pch)
    {
        if (*pch < '0' || *pch > '9')
        {
            return 0;
        }
        u32 = u32 * 10 + static_cast<uint32_t>(*pch - '0');
    }
    return u32;
}
} // namespace

EOSSTS COsUsbPnpList::FileStamp(uint64_t* a_pu64Write, uint64_t* a_pu64Size)
{
    if (m_posfile->GetFileTime(nullptr, a_pu64Write) != OS_STS_SUCCESS ||
        m_posfile->Size64(a_pu64Size) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> GetFileTimes failed...");
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbPnpList::FileRead(bool a_blKeepPrevious)
{
    uint64_t u64Size = 0;
    if (m_posfile->Size64(&u64Size) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Size failed...");
        return OS_STS_FAILURE;
    }

    if (m_u32SlotSize == 0)
    {
        // The first reading by this object: the sizes come from the header,
        // which lies where a file made here has it.
        uint32_t u32SlotSize = OS_PNPLIST_SLOTSIZE;
        uint32_t u32LockSize = OS_PNPLIST_LOCKSIZE;
        if (u64Size == 0)
        {
            if (m_blLowIntegrity)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> Can't find the header...");
                return OS_STS_FAILURE;
            }
            m_u32SlotSize = u32SlotSize;
            m_u32LockSize = u32LockSize;
            m_u32Version = 0;
            if (m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(Stride())) != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> SetFilePointer64 failed...");
                m_u32SlotSize = 0;
                return OS_STS_FAILURE;
            }
            if (m_posfile->SetEndOfFile() != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> SetEndOfFile failed...");
                m_u32SlotSize = 0;
                return OS_STS_FAILURE;
            }
            std::vector<char> vchHeader(m_u32SlotSize, 0);
            std::string strHeader = HeaderText(m_u32SlotSize, m_u32LockSize);
            std::memcpy(vchHeader.data(), strHeader.data(), strHeader.size());
            if (WriteSlot(0, vchHeader.data()) != OS_STS_SUCCESS)
            {
                m_u32SlotSize = 0;
                return OS_STS_FAILURE;
            }
            m_posfile->Flush();
            u64Size = Stride();
        }
        else
        {
            char szHeader[OS_PNPLIST_HEADERREAD + 1] = "";
            uint32_t u32Read = 0;
            if (m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, u32LockSize) != OS_STS_SUCCESS ||
                m_posfile->Read(szHeader, OS_PNPLIST_HEADERREAD, &u32Read) != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> Read failed...");
                return OS_STS_FAILURE;
            }
            szHeader[std::min(u32Read, OS_PNPLIST_HEADERREAD)] = 0;
            if (std::strlen(szHeader) < OS_PNPLIST_HEADERMIN)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> Can't find the header...");
                return OS_STS_FAILURE;
            }
            uint32_t u32Version = HeaderNumber(szHeader, "<version>", "</version>");
            if (u32Version == 0)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> Bad version...<%s>", szHeader);
                return OS_STS_FAILURE;
            }
            // The file is anyone's to write: sizes outside these bounds are
            // refused, as are slot offsets that would not fit the lock calls.
            u32SlotSize = HeaderNumber(szHeader, "<slotsize>", "</slotsize>");
            if (u32SlotSize < OS_PNPLIST_MINSLOTSIZE || u32SlotSize > OS_PNPLIST_MAXSLOTSIZE)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> Bad slotsize...<%s>", szHeader);
                return OS_STS_FAILURE;
            }
            u32LockSize = HeaderNumber(szHeader, "<locksize>", "</locksize>");
            if (u32LockSize < OS_PNPLIST_MINLOCKSIZE || u32LockSize > OS_PNPLIST_MAXLOCKSIZE)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> Bad locksize...<%s>", szHeader);
                return OS_STS_FAILURE;
            }
            m_u32Version = u32Version;
            m_u32SlotSize = u32SlotSize;
            m_u32LockSize = u32LockSize;
        }
    }

    // Bounded before anything is sized by it: the slot count (so that every
    // slot offset fits the 32-bit lock calls) and the image.
    uint64_t u64Slots = u64Size / Stride();
    if (u64Slots > OS_PNPLIST_MAXSLOTS || u64Slots * m_u32SlotSize > OS_PNPLIST_MAXIMAGE)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> pnp.list too large...%llu", static_cast<unsigned long long>(u64Size));
        return OS_STS_FAILURE;
    }
    uint32_t u32Slots = static_cast<uint32_t>(u64Slots);
    size_t sizetImage = static_cast<size_t>(u32Slots) * m_u32SlotSize;

    // The current reading becomes the previous one: the two buffers trade
    // places, and the older one takes the new reading. Every slot's data is
    // read straight into it, the lock areas left out, in one call for files
    // of up to 512 slots.
    m_vchPrevious.swap(m_vchCurrent);
    m_vchCurrent.resize(sizetImage);
    int64_t i64Placed = OsPlatReadRecords(m_posfile->GetDescriptor(), 0, Stride(), m_u32LockSize, u32Slots,
                                          m_vchCurrent.data());
    if (i64Placed < 0)
    {
        OsPlatSetLastErrorFromErrno();
        // The current image stays as it was; the previous one is compared
        // only after a successful reading, which replaces it.
        m_vchPrevious.swap(m_vchCurrent);
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Read failed...");
        return OS_STS_FAILURE;
    }
    // A file cut short meanwhile reads as zeros past its end.
    std::fill(m_vchCurrent.begin() + std::min<int64_t>(i64Placed, static_cast<int64_t>(sizetImage)),
              m_vchCurrent.end(), 0);
    m_u32SlotsPrevious = m_u32Slots;
    m_u32Slots = u32Slots;
    if (m_vu8Reported.size() < u32Slots)
    {
        m_vu8Reported.resize(u32Slots, 0);
    }

    // Clean-up: a used slot whose lock can be taken has no live publisher.
    // The own entry's slots are held by this object and skipped.
    std::vector<char> vchZero(m_u32SlotSize, 0);
    bool blAllFree = true;
    for (uint32_t u32Slot = 1; u32Slot < u32Slots; ++u32Slot)
    {
        char* pchSlot = m_vchCurrent.data() + static_cast<size_t>(u32Slot) * m_u32SlotSize;
        if (pchSlot[0] == 0)
        {
            continue;
        }
        if (u32Slot >= m_u32OwnFirst && u32Slot < m_u32OwnFirst + m_u32OwnCount)
        {
            blAllFree = false;
            continue;
        }
        if (SlotTryLock(u32Slot, 0) != OS_STS_SUCCESS)
        {
            blAllFree = false;
            continue;
        }
        SlotUnlock(u32Slot, 0);
        std::memset(pchSlot, 0, m_u32SlotSize);
        if (!m_blLowIntegrity && WriteSlot(u32Slot, vchZero.data()) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Write failed...");
        }
    }

    // The creator puts a damaged header back while no device is published.
    if (m_u32Version == 0 && !m_blLowIntegrity && blAllFree && u32Slots > 0)
    {
        std::string strHeader = HeaderText(m_u32SlotSize, m_u32LockSize);
        if (std::memcmp(m_vchCurrent.data(), strHeader.c_str(), strHeader.size() + 1) != 0)
        {
            std::memset(m_vchCurrent.data(), 0, m_u32SlotSize);
            std::memcpy(m_vchCurrent.data(), strHeader.data(), strHeader.size());
            WriteSlot(0, m_vchCurrent.data());
            m_posfile->Flush();
        }
    }

    if (a_blKeepPrevious)
    {
        m_vchPrevious = m_vchCurrent;
        m_u32SlotsPrevious = m_u32Slots;
    }
    return OS_STS_SUCCESS;
}
