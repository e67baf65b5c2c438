// Templates: the object map, loading a template into a reader of its own and
// binding every element's "enter", "exit", "unknown", "unordered" and "user"
// attributes to objects and exported callbacks.
#include "os_cosxmlimpl.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace
{
// One entry stays free as the end mark, so the first block of 256 takes 255 objects and the
// second, of 512, takes 511.
constexpr int32_t s_lObjectStep = 256;
// Template values are read into buffers of this size; a longer value counts as absent.
constexpr int32_t s_lValueSize = 128;

// Serves both the object map and the callback records. Callers read untouched records as null (a
// free map entry, an event without a callback), so they depend on this memory arriving zeroed. A
// block from here must go back through MapFree, which passes the same flag.
void* MapAlloc(size_t a_sizetBytes)
{
    return OsMemAlloc(a_sizetBytes, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1, nullptr);
}

void MapFree(void* a_pvBlock)
{
    OsMemFree(a_pvBlock, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
}

// "0x" or "0X" and at least one hexadecimal digit, nothing else.
bool ParseLiteral(const char* a_szText, size_t a_sizetText, uintptr_t* a_puintptr)
{
    // The length is passed in because the object part of 'object.function' is not NUL-terminated
    // at its dot.
    if (a_sizetText < 3 || a_szText[0] != '0' || (a_szText[1] != 'x' && a_szText[1] != 'X'))
    {
        return false;
    }
    uintptr_t uintptr = 0;
    for (size_t ii = 2; ii < a_sizetText; ++ii)
    {
        char ch = a_szText[ii];
        int iDigit = (ch >= '0' && ch <= '9')   ? ch - '0'
                     : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                     : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                                : -1;
        // The digit count is limited to the width of a pointer, 16 digits with 8-byte pointers, so
        // the shift below never drops a set bit. Leading zeros count as digits too. On any refusal
        // the caller's output stays untouched.
        if (iDigit < 0 || ii >= 2 + 2 * sizeof(uintptr_t))
        {
            return false;
        }
        // Each digit moves the earlier ones up by four bits: "0x1F" gives 1, then 1 * 16 + 15 =
        // 31.
        uintptr = (uintptr << 4) | static_cast<uintptr_t>(iDigit);
    }
    *a_puintptr = uintptr;
    return true;
}

// Copies the value of the element's own attribute into the buffer; false
// when it is absent or does not fit.
bool TemplateAttribute(const COsXmlImpl* a_pimpl, const OsXmlAtom* a_posxmlatom, const char* a_szName, char* a_szOut)
{
    size_t sizetName = std::strlen(a_szName);
    // The loader stores an element's attributes directly after it and at the same depth, so the
    // scan starts at the next atom and ends at the first one that is another element or lies at
    // another depth. If a name occurs twice, the first one is used.
    for (int32_t ii = a_posxmlatom->lIndex + 1; ii < a_pimpl->m_lAtomsInUse; ++ii)
    {
        const OsXmlAtom& osxmlatom = a_pimpl->m_posxmlatom[ii];
        if (osxmlatom.eosxmltype != OS_XML_TYPE_PROPERTY || osxmlatom.lDepth != a_posxmlatom->lDepth)
        {
            break;
        }
        if (static_cast<size_t>(osxmlatom.lName) == sizetName &&
            std::memcmp(a_pimpl->m_szCopy + osxmlatom.szName, a_szName, sizetName) == 0)
        {
            // A value of 127 characters still fits with its NUL; one of 128 does not.
            if (osxmlatom.lData >= s_lValueSize)
            {
                return false;
            }
            std::memcpy(a_szOut, a_pimpl->m_szCopy + osxmlatom.szData, static_cast<size_t>(osxmlatom.lData));
            // In the copied text a closing quote follows the value, not a NUL, so the terminator
            // has to be added here.
            a_szOut[osxmlatom.lData] = 0;
            return true;
        }
    }
    return false;
}
} // namespace

// Drops everything the dispatch calls built: the records, the template reader and the object map.
// Each pointer is nulled after its release, so a second call does nothing. Objects must be
// declared again before a later template can refer to them by name.
void COsXmlImpl::ReleaseDispatch()
{
    if (m_posxmlcallbacks)
    {
        if (m_posxmlTemplate && m_posxmlTemplate->m_posxmlimpl)
        {
            COsXmlImpl* pimplTemplate = m_posxmlTemplate->m_posxmlimpl;
            for (int32_t ii = 0; ii < pimplTemplate->m_lAtomsInUse; ++ii)
            {
                // The template's atoms point into the record block, so these links are cut before
                // the block is freed and while the template still exists.
                pimplTemplate->m_posxmlatom[ii].pCallbacks = nullptr;
            }
        }
        MapFree(m_posxmlcallbacks);
        m_posxmlcallbacks = nullptr;
    }
    if (m_posxmlTemplate)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(m_posxmlTemplate));
        delete m_posxmlTemplate;
        m_posxmlTemplate = nullptr;
    }
    if (m_posxmldispatchobject)
    {
        MapFree(m_posxmldispatchobject);
        m_posxmldispatchobject = nullptr;
        // The capacity must fall to zero together with the pointer, because DispatchAddObject
        // takes it as the number of entries it may scan and copy.
        m_lAllocatedObjects = 0;
    }
}

// Resolves 'object.function' into an object and a procedure.
static EOSSTS ResolveCallback(COsXmlImpl* a_pimpl, const char* a_szProperty, void** a_ppvObject,
                              OsXmlCallbackFunction* a_ppfn)
{
    if (!a_szProperty)
    {
        OS_LOG(OS_LOG_WARNING, "a_szProperty is null");
        return OS_STS_FAILURE;
    }
    // The first dot splits the text, so "main.OnItem" gives an object part of 4 characters and the
    // function "OnItem". Further dots stay in the function part.
    const char* szDot = std::strchr(a_szProperty, '.');
    if (!szDot)
    {
        OS_LOG(OS_LOG_WARNING, "callback property must be 'object.function'...");
        return OS_STS_FAILURE;
    }
    size_t sizetObject = static_cast<size_t>(szDot - a_szProperty);
    const char* szFunction = szDot + 1;

    void* pvObject = nullptr;
    const char* szClass = nullptr;
    uintptr_t uintptr = 0;
    // An address written as a literal needs no object map. It also brings no class name, so the
    // function part is then looked up without a prefix.
    if (ParseLiteral(a_szProperty, sizetObject, &uintptr))
    {
        pvObject = reinterpret_cast<void*>(uintptr);
    }
    else
    {
        if (!a_pimpl->m_posxmldispatchobject)
        {
            OS_LOG(OS_LOG_WARNING, "Must call DispatchAddObject first (null list)...");
            return OS_STS_FAILURE;
        }
        const OsXmlDispatchObject* pobject = nullptr;
        for (int32_t ii = 0; ii < a_pimpl->m_lAllocatedObjects - 1; ++ii)
        {
            const OsXmlDispatchObject& object = a_pimpl->m_posxmldispatchobject[ii];
            // Entries are filled from the front without gaps, so the first null object ends the
            // list.
            if (!object.pvObject)
            {
                break;
            }
            // The first declared name that begins with the object part.
            if (std::strncmp(object.szObjectName, a_szProperty, sizetObject) == 0)
            {
                pobject = &object;
                break;
            }
        }
        if (!pobject)
        {
            OS_LOG(OS_LOG_WARNING,
                   "could not find <%.*s> in object list. Declare objects in DispatchAddObject() before calling "
                   "DispatchLoad()",
                   static_cast<int>(sizetObject), a_szProperty);
            return OS_STS_FAILURE;
        }
        pvObject = pobject->pvObject;
        szClass = pobject->szClassName;
    }
    // Catches a literal such as "0x0"; a declared object cannot be null, as DispatchAddObject
    // refuses it. BindElement relies on this: a null object in a record means that no callback was
    // set.
    if (!pvObject)
    {
        OS_LOG(OS_LOG_WARNING, "object <%.*s> evaluates to NULL ", static_cast<int>(sizetObject), a_szProperty);
        return OS_STS_FAILURE;
    }

    char szName[512] = "";
    OsXmlCallbackFunction pfn = nullptr;
    if (ParseLiteral(szFunction, std::strlen(szFunction), &uintptr))
    {
        pfn = reinterpret_cast<OsXmlCallbackFunction>(uintptr);
    }
    else
    {
        if (szClass)
        {
            // An object declared with class "Reader" turns "main.OnItem" into the export name
            // "Reader_OnItem".
            SStrPrintf(szName, sizeof(szName), "%s_%s", szClass, szFunction);
        }
        else
        {
            SStrCpy(szName, sizeof(szName), szFunction);
        }
        // An empty name, from a literal object with nothing after the dot, skips the lookup and is
        // refused below.
        pfn = szName[0] ? a_pimpl->LookupCallback(szName) : nullptr;
    }
    if (!pfn)
    {
        OS_LOG(OS_LOG_WARNING, "callback function <%s> evaluates to NULL", szName);
        return OS_STS_FAILURE;
    }
    *a_ppvObject = pvObject;
    *a_ppfn = pfn;
    return OS_STS_SUCCESS;
}

// Binds one template element into its record; the parent's record (or null)
// lends "unknown" and "unordered" when the element sets none.
static EOSSTS BindElement(COsXmlImpl* a_pimpl, const COsXmlImpl* a_pimplTemplate, const OsXmlAtom* a_posxmlatom,
                          OsXmlCallbacks* a_pcallbacks, const OsXmlCallbacks* a_pcallbacksParent)
{
    char szValue[s_lValueSize];
    struct Event
    {
        const char* szName;
        void** ppvObject;
        OsXmlCallbackFunction* ppfn;
        bool blInherited;
    };
    // Each row ties an attribute name to the two record fields it fills, so one loop serves all
    // four events.
    const Event aevent[] = {
        {"enter", &a_pcallbacks->pvObjectEnter, &a_pcallbacks->osxmlcallbackfunctionEnter, false},
        {"exit", &a_pcallbacks->pvObjectExit, &a_pcallbacks->osxmlcallbackfunctionExit, false},
        {"unknown", &a_pcallbacks->pvObjectUnknown, &a_pcallbacks->osxmlcallbackfunctionUnknown, true},
        {"unordered", &a_pcallbacks->pvObjectUnordered, &a_pcallbacks->osxmlcallbackfunctionUnordered, true},
    };
    for (const Event& event : aevent)
    {
        // A missing attribute is no error and leaves its pair null. One that is present but cannot
        // be resolved ends the whole load.
        if (TemplateAttribute(a_pimplTemplate, a_posxmlatom, event.szName, szValue))
        {
            EOSSTS eossts = ResolveCallback(a_pimpl, szValue, event.ppvObject, event.ppfn);
            if (eossts != OS_STS_SUCCESS)
            {
                return eossts;
            }
        }
    }
    // Parents are bound before their children, so the parent's record already holds what it took
    // from its own parent. A handler set on the root thus reaches every depth until an element
    // sets its own. "enter", "exit" and "user" are not handed down.
    if (a_pcallbacksParent)
    {
        if (!a_pcallbacks->pvObjectUnknown)
        {
            // Object and function are taken as a pair, so a callback never runs with another
            // handler's object.
            a_pcallbacks->pvObjectUnknown = a_pcallbacksParent->pvObjectUnknown;
            a_pcallbacks->osxmlcallbackfunctionUnknown = a_pcallbacksParent->osxmlcallbackfunctionUnknown;
        }
        if (!a_pcallbacks->pvObjectUnordered)
        {
            a_pcallbacks->pvObjectUnordered = a_pcallbacksParent->pvObjectUnordered;
            a_pcallbacks->osxmlcallbackfunctionUnordered = a_pcallbacksParent->osxmlcallbackfunctionUnordered;
        }
    }
    if (TemplateAttribute(a_pimplTemplate, a_posxmlatom, "user", szValue))
    {
        uintptr_t uintptr = 0;
        if (ParseLiteral(szValue, std::strlen(szValue), &uintptr))
        {
            a_pcallbacks->pvNameArg = uintptr;
        }
        else
        {
            // A failed lookup leaves the value null without ending the load.
            a_pcallbacks->pvNameArg = reinterpret_cast<uintptr_t>(a_pimpl->LookupCallback(szValue));
        }
    }
    return OS_STS_SUCCESS;
}

// The map keeps the two name pointers as given and copies no text, so both strings must stay alive
// for as long as a DispatchLoad may search the map.
EOSSTS COsXml::DispatchAddObject(const char* a_szObjectName, const char* a_szClassName, void* a_pvDispatchObj)
{
    OS_XML_CHECK_IMPL(OS_STS_FAILURE);
    if (!a_szObjectName || !a_szObjectName[0])
    {
        OS_LOG(OS_LOG_WARNING, "a_szObjectName is null or empty...");
        return OS_STS_FAILURE;
    }
    if (!a_szClassName || !a_szClassName[0])
    {
        OS_LOG(OS_LOG_WARNING, "a_szClassName is null or empty...");
        return OS_STS_FAILURE;
    }
    if (!a_pvDispatchObj)
    {
        OS_LOG(OS_LOG_WARNING, "a_pvDispatchObj is null...");
        return OS_STS_FAILURE;
    }
    COsXmlImpl* pimpl = m_posxmlimpl;
    // Runs at most twice: when the first scan finds no free entry, the map grows and the second
    // scan finds one in the new part.
    for (;;)
    {
        // The last entry always stays free as the end mark.
        for (int32_t ii = 0; ii < pimpl->m_lAllocatedObjects - 1; ++ii)
        {
            OsXmlDispatchObject& object = pimpl->m_posxmldispatchobject[ii];
            if (!object.pvObject)
            {
                // Names are not checked for duplicates. A repeated name goes behind the earlier
                // one, which the search in ResolveCallback meets first.
                object = {a_szObjectName, a_szClassName, a_pvDispatchObj};
                return OS_STS_SUCCESS;
            }
        }
        int32_t lCapacity = pimpl->m_lAllocatedObjects + s_lObjectStep;
        if (pimpl->m_lAllocatedObjects)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "xml>>> growing the dispatch object map...%d -> %d", pimpl->m_lAllocatedObjects,
                       lCapacity);
        }
        auto pobject = static_cast<OsXmlDispatchObject*>(MapAlloc(static_cast<size_t>(lCapacity) * sizeof(OsXmlDispatchObject)));
        // The old map is still in place here, so a failed growth loses no declared object.
        if (!pobject)
        {
            OS_LOG(OS_LOG_WARNING, "OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
        if (pimpl->m_posxmldispatchobject)
        {
            std::memcpy(pobject, pimpl->m_posxmldispatchobject,
                        static_cast<size_t>(pimpl->m_lAllocatedObjects) * sizeof(OsXmlDispatchObject));
            MapFree(pimpl->m_posxmldispatchobject);
        }
        pimpl->m_posxmldispatchobject = pobject;
        pimpl->m_lAllocatedObjects = lCapacity;
    }
}

// Parses the template in a reader of its own, then gives each element a record that BindElement
// fills. Objects the template names must be declared beforehand, since names are resolved now and
// not when a callback is due.
EOSSTS COsXml::DispatchLoad(const char* a_szTemplate, int32_t a_lTemplateLength, void* a_pvModule)
{
    OS_XML_CHECK_IMPL(OS_STS_FAILURE);
    COsXmlImpl* pimpl = m_posxmlimpl;
    if (!a_szTemplate)
    {
        OS_LOG(OS_LOG_WARNING, "a_szTemplate is NULL...");
        return OS_STS_FAILURE;
    }
    // The template reader is kept between loads, so a later template reuses its buffers.
    if (!pimpl->m_posxmlTemplate)
    {
        pimpl->m_posxmlTemplate = new (std::nothrow) COsXml;
        if (!pimpl->m_posxmlTemplate || !pimpl->m_posxmlTemplate->m_posxmlimpl)
        {
            delete pimpl->m_posxmlTemplate;
            pimpl->m_posxmlTemplate = nullptr;
            OS_LOG(OS_LOG_WARNING, "new failed...");
            return OS_STS_FAILURE;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(pimpl->m_posxmlTemplate),
                   static_cast<int>(sizeof(COsXml)), "COsXml");
        pimpl->m_posxmlTemplate->SetGrowStep(pimpl->m_lTemplateGrowStep);
    }
    // Must be stored before the binding below, because LookupCallback searches this module.
    pimpl->m_pvModule = a_pvModule;

    // The old bindings go with the old template.
    if (pimpl->m_posxmlcallbacks)
    {
        MapFree(pimpl->m_posxmlcallbacks);
        pimpl->m_posxmlcallbacks = nullptr;
    }
    COsXml* posxmlTemplate = pimpl->m_posxmlTemplate;
    if (posxmlTemplate->DocumentLoad(a_szTemplate, a_lTemplateLength) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_WARNING, "DocumentLoad failed...");
        return OS_STS_FAILURE;
    }
    COsXmlImpl* pimplTemplate = posxmlTemplate->m_posxmlimpl;
    // Puts the cursor on the first atom, which Current then gives, or null when the template holds
    // no element.
    pimplTemplate->Reset();
    const OsXmlAtom* posxmlatomFirst = pimplTemplate->Current();
    if (!posxmlatomFirst)
    {
        OS_LOG(OS_LOG_WARNING, "Must call COsXmlImpl::Load first...");
        OS_LOG(OS_LOG_WARNING, "NodeGetOsXmlAtom failed...");
        return OS_STS_FAILURE;
    }
    // Only one top-level element can be walked: a second one could never be
    // matched and would leave the walk without an end.
    if (pimplTemplate->SiblingOf(posxmlatomFirst))
    {
        OS_LOG(OS_LOG_WARNING, "xml>>> a template must have exactly one top-level element...");
        return OS_STS_FAILURE;
    }

    int32_t lAtoms = pimplTemplate->m_lAtomsInUse;
    // Attributes are atoms too, so the atom count is an upper bound for the elements. A root with
    // one attribute and one empty child makes three atoms, of which two need a record.
    pimpl->m_posxmlcallbacks =
        static_cast<OsXmlCallbacks*>(MapAlloc(static_cast<size_t>(lAtoms + 1) * sizeof(OsXmlCallbacks)));
    if (!pimpl->m_posxmlcallbacks)
    {
        OS_LOG(OS_LOG_WARNING, "OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    // Atoms lie in document order, which is the depth-first order of the
    // elements; each element's parent is the last element seen one level up.
    const OsXmlCallbacks* apcallbacksPath[OS_XML_MAXDEPTH] = {};
    int32_t lVisited = 0;
    for (int32_t ii = 0; ii < lAtoms; ++ii)
    {
        OsXmlAtom* posxmlatom = &pimplTemplate->m_posxmlatom[ii];
        if (posxmlatom->eosxmltype != OS_XML_TYPE_TAG)
        {
            continue;
        }
        // Records are packed in element order, so a record's index differs from its atom's index
        // once attributes come between.
        OsXmlCallbacks* pcallbacks = &pimpl->m_posxmlcallbacks[lVisited++];
        posxmlatom->pCallbacks = pcallbacks;
        const OsXmlCallbacks* pcallbacksParent = posxmlatom->lDepth > 0 ? apcallbacksPath[posxmlatom->lDepth - 1] : nullptr;
        // For a root with children b and d, where b holds c, the slots are root, b, c; then d
        // overwrites slot 1 and still finds the root in slot 0. The parser refuses depth 64 and
        // beyond, so the index stays inside the array.
        apcallbacksPath[posxmlatom->lDepth] = pcallbacks;
        EOSSTS eossts = BindElement(pimpl, pimplTemplate, posxmlatom, pcallbacks, pcallbacksParent);
        if (eossts != OS_STS_SUCCESS)
        {
            // The records bound so far stay allocated until the next DispatchLoad or
            // ReleaseDispatch frees them.
            return eossts;
        }
    }
    // The counts are equal when no element has an attribute. The block has one record more than
    // there are atoms, so this case only logs.
    if (lVisited >= lAtoms)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "xml>>> we overflowed our callback array...");
    }
    pimplTemplate->Reset();
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::DispatchLoad(const char* a_szTemplate, int32_t a_lTemplateLength)
{
    return DispatchLoad(a_szTemplate, a_lTemplateLength, OsCfgGetModuleHandle());
}

// Measures the text and passes it on with its length. A plain 0 as second argument selects the
// length overload instead, so a null module must be passed as nullptr or a typed pointer.
EOSSTS COsXml::DispatchLoad(const char* a_szTemplate, void* a_pvModule)
{
    OS_XML_CHECK_IMPL(OS_STS_FAILURE);
    if (!a_szTemplate)
    {
        OS_LOG(OS_LOG_WARNING, "a_szTemplate is null...");
        return OS_STS_FAILURE;
    }
    size_t sizetLength = std::strlen(a_szTemplate);
    // The length travels on as a signed 32-bit number, so a longer text is refused before the cast
    // could change its value.
    if (sizetLength >= static_cast<size_t>(INT32_MAX))
    {
        OS_LOG(OS_LOG_WARNING, "a_szTemplate is too large...");
        return OS_STS_FAILURE;
    }
    return DispatchLoad(a_szTemplate, static_cast<int32_t>(sizetLength), a_pvModule);
}

EOSSTS COsXml::DispatchLoad(const char* a_szTemplate)
{
    return DispatchLoad(a_szTemplate, OsCfgGetModuleHandle());
}

EOSSTS COsXml::DispatchLoadLength(const char* a_szTemplate, int32_t a_lTemplateLength)
{
    return DispatchLoad(a_szTemplate, a_lTemplateLength);
}

// Also forgets the declared objects, so a following DispatchLoad needs new DispatchAddObject calls
// for the names it uses.
EOSSTS COsXml::DispatchUnload()
{
    OS_XML_CHECK_IMPL(OS_STS_FAILURE);
    m_posxmlimpl->ReleaseDispatch();
    return OS_STS_SUCCESS;
}
