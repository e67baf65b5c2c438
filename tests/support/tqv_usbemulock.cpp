/*
 * Works out the lock replies as plain text, from one holder pointer and one lock id that all
 * requests share. Answer records each request, handles an unlock itself, and sends a lock request
 * either to Grant or to the next scripted reply. Gone frees the lock without any request text. The
 * public methods take the mutex, so calls may come from different threads, and Snapshot hands out
 * a copy.
 */
#include "tqv_usbemulock.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace
{
// The text between "<name>" and "</name>", or empty.
std::string Element(const std::string& a_strText, const std::string& a_strName)
{
    const std::string strOpen = "<" + a_strName + ">";
    const size_t sizetStart = a_strText.find(strOpen);
    if (sizetStart == std::string::npos)
    {
        return std::string();
    }
    const size_t sizetValue = sizetStart + strOpen.size();
    const size_t sizetEnd = a_strText.find("</" + a_strName + ">", sizetValue);
    // An element whose closing tag is absent counts as empty, the same as one that is not there at
    // all.
    return sizetEnd == std::string::npos ? std::string() : a_strText.substr(sizetValue, sizetEnd - sizetValue);
}

std::string Hex4(uint16_t a_u16)
{
    char sz[8];
    std::snprintf(sz, sizeof sz, "%04x", a_u16);
    return sz;
}
} // namespace

std::string TqvUsbEmuLockSide::Reply(const std::string& a_strBody) const
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><task><header><taskid>0</taskid></header><body>" + a_strBody +
           "</body></task>";
}

// Runs with m_mutex already held by Answer; locking it again here would deadlock. A holder that
// asks again keeps its lock id and is not counted as a new grant.
std::string TqvUsbEmuLockSide::Grant(const void* a_pvHolder, uint16_t a_u16Vid, uint16_t a_u16Pid)
{
    if (m_pvHolder && m_pvHolder != a_pvHolder)
    {
        ++m_counts.uBusy;
        return Reply("<resourcelock><status>busy</status></resourcelock>");
    }
    if (!m_pvHolder)
    {
        m_pvHolder = a_pvHolder;
        m_counts.blHeld = true;
        // Incremented before use, so the first grant gets 0x2001, which the reply shows in decimal
        // as 8193.
        m_counts.u32LockId = ++m_u32NextLockId;
        ++m_counts.uGranted;
    }
    return Reply("<resourcelock><status>success</status><lockid>" + std::to_string(m_counts.u32LockId) +
                 "</lockid><vid>" + Hex4(a_u16Vid) + "</vid><pid>" + Hex4(a_u16Pid) + "</pid></resourcelock>");
}

std::string TqvUsbEmuLockSide::Answer(const void* a_pvHolder, const std::string& a_strRequest)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts.vstrRequests.push_back(a_strRequest);
    if (a_strRequest.find("<resourceunlock>") != std::string::npos)
    {
        ++m_counts.uUnlocks;
        const std::string strLockId = Element(a_strRequest, "lockid");
        // The id is compared as decimal text. With no holder the stored id is 0, so the null test
        // is what refuses an unlock that names id 0.
        if (!m_pvHolder || m_pvHolder != a_pvHolder || strLockId != std::to_string(m_counts.u32LockId))
        {
            return Reply("<resourceunlock><status>notowner</status></resourceunlock>");
        }
        m_pvHolder = nullptr;
        m_counts.blHeld = false;
        m_counts.u32LockId = 0;
        ++m_counts.uReleased;
        return Reply("<resourceunlock><status>success</status></resourceunlock>");
    }
    if (a_strRequest.find("<resourcelock>") == std::string::npos)
    {
        return std::string();
    }
    if (m_dqScript.empty())
    {
        return Grant(a_pvHolder, m_u16Vid, m_u16Pid);
    }
    // Only lock requests reach this point, so an unlock never uses up a scripted answer.
    const std::string strAnswer = m_dqScript.front();
    m_dqScript.pop_front();
    std::istringstream iss(strAnswer);
    std::string strWord, strFirst, strSecond;
    iss >> strWord >> strFirst >> strSecond;
    if (strAnswer.empty())
    {
        return Reply("<resourcelock></resourcelock>");
    }
    if (strWord == "success")
    {
        return Grant(a_pvHolder, m_u16Vid, m_u16Pid);
    }
    if (strWord == "ids")
    {
        return Grant(a_pvHolder, static_cast<uint16_t>(std::strtoul(strFirst.c_str(), nullptr, 16)),
                     static_cast<uint16_t>(std::strtoul(strSecond.c_str(), nullptr, 16)));
    }
    if (strWord == "busy")
    {
        // Only counts; the reply comes from the last return, and the current holder keeps its
        // lock.
        ++m_counts.uBusy;
    }
    if (strWord == "waking")
    {
        return Reply("<resourcelock><status>waking</status><wakingcount>" + strFirst + "</wakingcount><wakingmax>" +
                     strSecond + "</wakingmax></resourcelock>");
    }
    return Reply("<resourcelock><status>" + strWord + "</status></resourcelock>");
}

void TqvUsbEmuLockSide::Gone(const void* a_pvHolder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A holder that does not own the lock changes nothing. A lock freed here is not added to
    // uReleased.
    if (m_pvHolder && m_pvHolder == a_pvHolder)
    {
        m_pvHolder = nullptr;
        m_counts.blHeld = false;
        m_counts.u32LockId = 0;
    }
}

void TqvUsbEmuLockSide::Script(const std::vector<std::string>& a_vstrAnswers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Appended, so answers from an earlier call that are still unused come first.
    m_dqScript.insert(m_dqScript.end(), a_vstrAnswers.begin(), a_vstrAnswers.end());
}

TqvUsbEmuLockSide::Counts TqvUsbEmuLockSide::Snapshot()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}
