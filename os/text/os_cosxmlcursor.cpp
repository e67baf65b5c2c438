// The cursor: a stack of 64 atom pointers over the loaded document, and the
// copies of names, attribute values and texts out of it.
#include "os_cosxmlimpl.h"

#include "os_coslog.h"

#include <cstring>

namespace
{
// Answers questions about the atom under the cursor and copies its name, text or attributes into
// the caller's buffers. Atoms carry offsets and lengths into the document copy instead of strings,
// so a getter finds the current atom and then cuts the bytes out through CopyOut. Attributes are
// looked up by name with the same search, whether they belong to an element or to the prolog. A
// document has to be loaded first, and a reset puts the cursor back on the first atom; the moves
// themselves are forwarded to the implementation.
const char s_szNotLoaded[] = "Must call COsXmlImpl::Load first...";

// Copies a name or text of the document into the caller's buffer: 2 when the
// buffer is not larger than it.
EOSSTS CopyOut(const char* a_szCopy, int32_t a_lOffset, int32_t a_lLength, char* a_szOut, int32_t a_lOut)
{
    // Equality is refused too, because the terminator needs a byte: a name of 5 bytes needs a
    // buffer of 6. Nothing is written in that case, so callers that promise an empty string must
    // write it themselves.
    if (a_lOut <= a_lLength)
    {
        return OS_STS_BUFFERTOOSMALL;
    }
    std::memcpy(a_szOut, a_szCopy + a_lOffset, static_cast<size_t>(a_lLength));
    a_szOut[a_lLength] = 0;
    return OS_STS_SUCCESS;
}

// The first atom of the array whose name equals the asked name exactly.
const OsXmlAtom* FindProperty(const char* a_szCopy, const OsXmlAtom* a_posxmlatom, int32_t a_lCount,
                              const char* a_szName)
{
    size_t sizetName = std::strlen(a_szName);
    for (int32_t ii = 0; ii < a_lCount; ++ii)
    {
        const OsXmlAtom& osxmlatom = a_posxmlatom[ii];
        // Names in the copy are measured by lName, not by a terminator. Comparing lengths first
        // keeps "id" from matching the start of "idx" and keeps memcmp within both names. With
        // duplicate names the earliest atom wins.
        if (static_cast<size_t>(osxmlatom.lName) == sizetName &&
            std::memcmp(a_szCopy + osxmlatom.szName, a_szName, sizetName) == 0)
        {
            return &osxmlatom;
        }
    }
    return nullptr;
}
} // namespace

OsXmlAtom* COsXmlImpl::NodeGetOsXmlAtom()
{
    if (!IsLoaded())
    {
        OS_LOG(OS_LOG_WARNING, "%s", s_szNotLoaded);
        return nullptr;
    }
    return Current();
}

void COsXmlImpl::Reset()
{
    // The whole stack is cleared, not just the current level, so no pointer from an earlier walk
    // remains above level 0. The entries are addresses inside m_posxmlatom and do not survive a
    // move of that array.
    std::memset(m_aposxmlatomNode, 0, sizeof(m_aposxmlatomNode));
    m_lCurrentNode = 0;
    // A document without atoms leaves level 0 null instead of pointing at an unused array element.
    m_aposxmlatomNode[0] = m_lAtomsInUse > 0 ? &m_posxmlatom[0] : nullptr;
}

// Logs the current level and hands back the same status CopyOut gives for a short buffer, so the
// meaning of that status depends on which call returned it.
EOSSTS COsXmlImpl::LevelInTrouble() const
{
    OS_LOG(OS_LOG_WARNING, "pod.m_lCurrentNode is in trouble...%d", m_lCurrentNode);
    return OS_STS_BUFFERTOOSMALL;
}

EOSSTS COsXml::NodeReset()
{
    OS_XML_CHECK_IMPL(OS_STS_FAILURE);
    if (!m_posxmlimpl->IsLoaded())
    {
        OS_LOG(OS_LOG_WARNING, "%s", s_szNotLoaded);
        return OS_STS_FAILURE;
    }
    m_posxmlimpl->Reset();
    return OS_STS_SUCCESS;
}

// Returns from the enclosing method when there is no implementation or no loaded document. It
// expands to several statements, so it must stand on its own in a method body and not as the
// branch of an if without braces.
#define OS_XML_CHECK_LOADED(failure)                       \
    OS_XML_CHECK_IMPL(failure);                            \
    if (!m_posxmlimpl->IsLoaded())                         \
    {                                                      \
        OS_LOG(OS_LOG_WARNING, "%s", s_szNotLoaded);       \
        return failure;                                    \
    }

EOSSTS COsXml::NodePush()
{
    OS_XML_CHECK_LOADED(OS_STS_FAILURE);
    return m_posxmlimpl->Push();
}

EOSSTS COsXml::NodePop()
{
    OS_XML_CHECK_LOADED(OS_STS_FAILURE);
    return m_posxmlimpl->Pop();
}

EOSSTS COsXml::NodeNext()
{
    OS_XML_CHECK_LOADED(OS_STS_FAILURE);
    return m_posxmlimpl->Next();
}

EOSSTS COsXml::NodeChild()
{
    OS_XML_CHECK_LOADED(OS_STS_FAILURE);
    return m_posxmlimpl->Child();
}

EOSSTS COsXml::NodeGetName(char* a_szName, int32_t a_lName)
{
    OS_XML_CHECK_IMPL(OS_STS_FAILURE);
    if (!a_szName)
    {
        OS_LOG(OS_LOG_WARNING, "a_szName is null...");
        return OS_STS_FAILURE;
    }
    if (a_lName < 1)
    {
        OS_LOG(OS_LOG_WARNING, "a_lName is too small...%d", a_lName);
        return OS_STS_FAILURE;
    }
    // A missing document is treated like a missing node here: the result is OS_STS_NOSUCHNODE
    // without a log, where the methods using OS_XML_CHECK_LOADED log and return their failure
    // value.
    const OsXmlAtom* posxmlatom = m_posxmlimpl->IsLoaded() ? m_posxmlimpl->Current() : nullptr;
    if (!posxmlatom)
    {
        return OS_STS_NOSUCHNODE;
    }
    return CopyOut(m_posxmlimpl->m_szCopy, posxmlatom->szName, posxmlatom->lName, a_szName, a_lName);
}

EOSSTS COsXml::NodeGetProperty(const char* a_szProperty, char* a_szValue, int32_t a_lValue)
{
    OS_XML_CHECK_IMPL(OS_STS_FAILURE);
    // Checked before anything else because the later exits write a_szValue[0], which needs a valid
    // buffer of at least one byte.
    if (!a_szProperty || !a_szValue || a_lValue < 1)
    {
        OS_LOG(OS_LOG_WARNING, "a_szProperty, a_szValue or a_lValue is invalid...");
        return OS_STS_FAILURE;
    }
    if (!m_posxmlimpl->IsLoaded())
    {
        OS_LOG(OS_LOG_WARNING, "%s", s_szNotLoaded);
        a_szValue[0] = 0;
        return OS_STS_FAILURE;
    }
    const OsXmlAtom* posxmlatom = m_posxmlimpl->Current();
    if (!posxmlatom)
    {
        a_szValue[0] = 0;
        return OS_STS_NOSUCHNODE;
    }
    // The element's own attributes follow it directly.
    int32_t lFirst = posxmlatom->lIndex + 1;
    int32_t lCount = 0;
    // Counts the run of attribute atoms at the element's own depth. For an element at index 4 with
    // attributes at 5 and 6, lFirst is 5 and the count stops at 2 when atom 7 has another type or
    // depth. For the last atom in use the loop does not run, the count stays 0 and the search
    // reads no atom.
    while (lFirst + lCount < m_posxmlimpl->m_lAtomsInUse)
    {
        const OsXmlAtom& osxmlatom = m_posxmlimpl->m_posxmlatom[lFirst + lCount];
        if (osxmlatom.eosxmltype != OS_XML_TYPE_PROPERTY || osxmlatom.lDepth != posxmlatom->lDepth)
        {
            break;
        }
        ++lCount;
    }
    const OsXmlAtom* posxmlatomProperty =
        FindProperty(m_posxmlimpl->m_szCopy, m_posxmlimpl->m_posxmlatom + lFirst, lCount, a_szProperty);
    // An absent attribute leaves a_szValue untouched, unlike the other failures after the argument
    // check, so the status has to be looked at before the buffer.
    if (!posxmlatomProperty)
    {
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = CopyOut(m_posxmlimpl->m_szCopy, posxmlatomProperty->szData, posxmlatomProperty->lData, a_szValue,
                            a_lValue);
    // CopyOut leaves a short buffer as it was; the caller gets an empty string instead of old
    // contents.
    if (eossts != OS_STS_SUCCESS)
    {
        a_szValue[0] = 0;
    }
    return eossts;
}

EOSSTS COsXml::NodeGetData(char* a_szData, int32_t a_lData)
{
    OS_XML_CHECK_LOADED(OS_STS_FAILURE);
    if (!a_szData || a_lData < 1)
    {
        OS_LOG(OS_LOG_WARNING, "a_szData is null or a_lData is too small...%d", a_lData);
        return OS_STS_FAILURE;
    }
    const OsXmlAtom* posxmlatom = m_posxmlimpl->Current();
    if (!posxmlatom)
    {
        return OS_STS_NOSUCHNODE;
    }
    // The bytes come out as they stand in the document copy. When the buffer is too small it keeps
    // its earlier contents, as in NodeGetName.
    return CopyOut(m_posxmlimpl->m_szCopy, posxmlatom->szData, posxmlatom->lData, a_szData, a_lData);
}

EOSSTS COsXml::NodeGetDataOffset(int32_t* a_plOffset, int32_t* a_plSize)
{
    OS_XML_CHECK_LOADED(OS_STS_FAILURE);
    if (!a_plOffset)
    {
        OS_LOG(OS_LOG_WARNING, "a_plOffset is null...");
        return OS_STS_FAILURE;
    }
    if (!a_plSize)
    {
        OS_LOG(OS_LOG_WARNING, "a_plSize is null...");
        return OS_STS_FAILURE;
    }
    // The results are a byte offset from the start of m_szCopy and a length, with nothing copied,
    // so no buffer size can make this call fail. The range is not terminated at its end, and it
    // loses its meaning once the document is unloaded.
    const OsXmlAtom* posxmlatom = m_posxmlimpl->Current();
    if (!posxmlatom)
    {
        return OS_STS_NOSUCHNODE;
    }
    *a_plOffset = posxmlatom->szData;
    *a_plSize = posxmlatom->lData;
    return OS_STS_SUCCESS;
}

int32_t COsXml::NodeGetDepth()
{
    OS_XML_CHECK_LOADED(-1);
    const OsXmlAtom* posxmlatom = m_posxmlimpl->Current();
    // -1 covers a missing implementation, no loaded document and no current atom alike.
    return posxmlatom ? posxmlatom->lDepth : -1;
}

EOSSTS COsXml::PrologGetProperty(const char* a_szProperty, char* a_szValue, int32_t a_lValue)
{
    OS_XML_CHECK_IMPL(OS_STS_FAILURE);
    if (!a_szProperty)
    {
        OS_LOG(OS_LOG_WARNING, "a_szProperty is null...");
        return OS_STS_FAILURE;
    }
    if (!a_szValue)
    {
        OS_LOG(OS_LOG_WARNING, "a_szValue is null...");
        return OS_STS_FAILURE;
    }
    if (a_lValue < 1)
    {
        OS_LOG(OS_LOG_WARNING, "a_lValue is too small...%ld", static_cast<long>(a_lValue));
        return OS_STS_FAILURE;
    }
    if (!m_posxmlimpl->IsLoaded())
    {
        OS_LOG(OS_LOG_WARNING, "%s", s_szNotLoaded);
        a_szValue[0] = 0;
        return OS_STS_FAILURE;
    }
    // The array survives an unload while its count goes back to 0. Once it exists, a later
    // document without a declaration passes this test, finds no name among zero atoms and ends
    // with OS_STS_FAILURE instead.
    if (!m_posxmlimpl->m_posxmlatomProlog)
    {
        return OS_STS_NOSUCHNODE; // no declaration was ever read
    }
    const OsXmlAtom* posxmlatom = FindProperty(m_posxmlimpl->m_szCopy, m_posxmlimpl->m_posxmlatomProlog,
                                               m_posxmlimpl->m_lPrologInUse, a_szProperty);
    if (!posxmlatom)
    {
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = CopyOut(m_posxmlimpl->m_szCopy, posxmlatom->szData, posxmlatom->lData, a_szValue, a_lValue);
    if (eossts != OS_STS_SUCCESS)
    {
        a_szValue[0] = 0;
    }
    return eossts;
}
