// The reader's implementation, shared by the loader, the cursor and the
// template walk.
#pragma once

#include "os_coslog.h"
#include "os_cosxml.h"

#include <cstdint>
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
    // Cursor moves without the load check (the walk checks once).
    EOSSTS Push();
    EOSSTS Pop();
    EOSSTS Next();
    EOSSTS Child();
    void Reset();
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

private:
    class CParser;
    // Puts the parser's joined CDATA texts after the document in the copy; false when it cannot grow.
    bool PlaceJoined(const std::string& a_strJoined);
    bool GrowAtoms();
    bool GrowProlog();
    void Abort();
};
