// The reader's implementation, shared by the loader, the cursor and the
// template walk.
#pragma once

#include "os_coslog.h"
#include "os_cosxml.h"

#include <cstdint>
#include <cstring>
#include <string>

class COsFile;

// Every member of the shell first checks its implementation.
#define OS_XML_CHECK_IMPL(failure)                                \
    if (!m_posxmlimpl)                                            \
    {                                                             \
        OS_LOG(OS_LOG_WARNING, "xml>>> m_posxmlimpl is null..."); \
        return failure;                                           \
    }

// Elements nest at most this deep, and the cursor has as many levels.
constexpr int32_t OS_XML_MAXDEPTH = 64;
constexpr int32_t OS_XML_GROWSTEP = 256;

class COsXmlImpl
{
public:
    explicit COsXmlImpl(COsXml* a_posxmlOwner);
    ~COsXmlImpl();
    COsXmlImpl(const COsXmlImpl&) = delete;
    COsXmlImpl& operator=(const COsXmlImpl&) = delete;

    EOSSTS Load(const char* a_szDocument, int32_t a_lDocumentLength);
    void Unload();
    bool IsLoaded() const { return m_szCopy != nullptr; }
    // The atom at the cursor, or null.
    OsXmlAtom* Current() const { return m_aposxmlatomNode[m_lCurrentNode]; }
    // The atom at the cursor; logs and gives null when nothing is loaded or there is none.
    OsXmlAtom* NodeGetOsXmlAtom();
    // Cursor moves without the load check (the walk checks once). They are
    // defined below, inline: the template walk makes several per element.
    EOSSTS Push();
    EOSSTS Pop();
    EOSSTS Next();
    EOSSTS Child();
    void Reset();
    // Logs the cursor level that cannot move and gives 2 (kept out of line,
    // in the cursor's own unit).
    EOSSTS LevelInTrouble() const;
    // The next sibling element and the first child element of an atom, or null.
    const OsXmlAtom* SiblingOf(const OsXmlAtom* a_posxmlatom) const;
    const OsXmlAtom* ChildOf(const OsXmlAtom* a_posxmlatom) const;
    // Whether the name of an atom equals a text of the given length.
    bool NameIs(const OsXmlAtom* a_posxmlatom, const char* a_szName, int32_t a_lName) const;
    void ReleaseDispatch();
    // The template callback "Class_Function" exported by the stored module, or null.
    OsXmlCallbackFunction LookupCallback(const char* a_szName);

    int32_t m_lState = 1;
    int32_t m_lCopyCapacity = 0;
    char* m_szCopy = nullptr;
    int32_t m_lCopyLength = 0;
    int32_t m_lAllocatedAtoms = 0;
    int32_t m_lAtomsInUse = 0;
    OsXmlAtom* m_posxmlatom = nullptr; // capacity + 1 records, the last always zero
    OsXmlCallbacks* m_posxmlcallbacks = nullptr;
    int32_t m_lCurrentNode = 0;
    OsXmlAtom* m_aposxmlatomNode[OS_XML_MAXDEPTH] = {};
    int32_t m_lAllocatedProlog = 0;
    int32_t m_lPrologInUse = 0;
    OsXmlAtom* m_posxmlatomProlog = nullptr;
    int32_t m_lAllocatedObjects = 0;
    COsXml* m_posxmlTemplate = nullptr;
    OsXmlDispatchObject* m_posxmldispatchobject = nullptr;
    void* m_pvModule = nullptr;
    int32_t m_lGrowStep = OS_XML_GROWSTEP;
    int32_t m_lTemplateGrowStep = OS_XML_GROWSTEP;
    COsXml* m_posxmlOwner;
    COsFile* m_posfile = nullptr; // the callback lookup, created on first use
    // Per element atom, the index of the first atom after its attributes and
    // children (set by the load; undefined for attributes), so that moving to
    // the next sibling does not pass over a whole subtree. Same capacity as
    // the atom array.
    int32_t* m_plAfter = nullptr;

private:
    // The current level moves to the atom; 6 when there is none.
    EOSSTS MoveTo(const OsXmlAtom* a_posxmlatom);
    class CParser;
    // Puts the parser's joined CDATA texts after the document in the copy; false when it cannot grow.
    bool PlaceJoined(const std::string& a_strJoined);
    // Grows the atom array and the subtree ends together to at least a_i64Capacity records.
    bool GrowAtoms(int64_t a_i64Capacity);
    bool GrowProlog();
    void Abort();
};

inline EOSSTS COsXmlImpl::Push()
{
    if (!Current())
    {
        return OS_STS_NOSUCHNODE;
    }
    if (m_lCurrentNode + 1 >= OS_XML_MAXDEPTH)
    {
        return LevelInTrouble();
    }
    m_aposxmlatomNode[m_lCurrentNode + 1] = m_aposxmlatomNode[m_lCurrentNode];
    ++m_lCurrentNode;
    return OS_STS_SUCCESS;
}

inline EOSSTS COsXmlImpl::Pop()
{
    if (m_lCurrentNode >= OS_XML_MAXDEPTH)
    {
        return LevelInTrouble();
    }
    if (m_lCurrentNode > 0)
    {
        m_aposxmlatomNode[m_lCurrentNode] = nullptr;
        --m_lCurrentNode;
    }
    return OS_STS_SUCCESS;
}

inline const OsXmlAtom* COsXmlImpl::SiblingOf(const OsXmlAtom* a_posxmlatom) const
{
    // Deeper atoms and attributes at the same depth are passed over; an
    // element's own attributes and children end where its subtree ends.
    int32_t lFrom =
        a_posxmlatom->eosxmltype == OS_XML_TYPE_TAG ? m_plAfter[a_posxmlatom->lIndex] : a_posxmlatom->lIndex + 1;
    for (int32_t ii = lFrom; ii < m_lAtomsInUse; ++ii)
    {
        const OsXmlAtom* posxmlatomNext = &m_posxmlatom[ii];
        if (posxmlatomNext->lDepth > a_posxmlatom->lDepth)
        {
            continue;
        }
        if (posxmlatomNext->lDepth < a_posxmlatom->lDepth)
        {
            break;
        }
        if (posxmlatomNext->eosxmltype == OS_XML_TYPE_TAG)
        {
            return posxmlatomNext;
        }
    }
    return nullptr;
}

inline const OsXmlAtom* COsXmlImpl::ChildOf(const OsXmlAtom* a_posxmlatom) const
{
    for (int32_t ii = a_posxmlatom->lIndex + 1; ii < m_lAtomsInUse; ++ii)
    {
        const OsXmlAtom* posxmlatomNext = &m_posxmlatom[ii];
        if (posxmlatomNext->lDepth == a_posxmlatom->lDepth && posxmlatomNext->eosxmltype == OS_XML_TYPE_PROPERTY)
        {
            continue; // the element's own attributes
        }
        if (posxmlatomNext->lDepth != a_posxmlatom->lDepth + 1)
        {
            break;
        }
        if (posxmlatomNext->eosxmltype == OS_XML_TYPE_TAG)
        {
            return posxmlatomNext;
        }
    }
    return nullptr;
}

inline bool COsXmlImpl::NameIs(const OsXmlAtom* a_posxmlatom, const char* a_szName, int32_t a_lName) const
{
    if (a_posxmlatom->lName != a_lName)
    {
        return false;
    }
    return std::memcmp(m_szCopy + a_posxmlatom->szName, a_szName, static_cast<size_t>(a_lName)) == 0;
}

inline EOSSTS COsXmlImpl::MoveTo(const OsXmlAtom* a_posxmlatom)
{
    if (!a_posxmlatom)
    {
        return OS_STS_NOSUCHNODE;
    }
    m_aposxmlatomNode[m_lCurrentNode] = const_cast<OsXmlAtom*>(a_posxmlatom);
    return OS_STS_SUCCESS;
}

inline EOSSTS COsXmlImpl::Next()
{
    const OsXmlAtom* posxmlatom = Current();
    return MoveTo(posxmlatom ? SiblingOf(posxmlatom) : nullptr);
}

inline EOSSTS COsXmlImpl::Child()
{
    const OsXmlAtom* posxmlatom = Current();
    return MoveTo(posxmlatom ? ChildOf(posxmlatom) : nullptr);
}
