// The template walk: the document's elements are matched against the
// template level by level, with wrap-around among template siblings, and the
// bound callbacks run as elements are entered, met out of order, not
// foreseen at all, and left.
#include "os_cosxmlimpl.h"

#include "os_coslog.h"

namespace
{
const char s_szNoTemplate[] = "Must call DispatchLoad first...";
const OsXmlCallbacks s_osxmlcallbacksNone = {};

// The bindings of a template element; none when a failed template load
// stopped before reaching it.
const OsXmlCallbacks* Bindings(const OsXmlAtom* a_posxmlatom)
{
    return a_posxmlatom->pCallbacks ? a_posxmlatom->pCallbacks : &s_osxmlcallbacksNone;
}

// One level of the walk: the template element that holds the level's
// elements, the one expected next, and the one the current document element
// matched (null when it is unknown).
struct WalkLevel
{
    const OsXmlAtom* posxmlatomParent;
    const OsXmlAtom* posxmlatomExpected;
    const OsXmlAtom* posxmlatomMatched;
};

class CWalk
{
public:
    CWalk(COsXmlImpl* a_pimpl, void* a_pvArg)
        : m_pimpl(a_pimpl), m_pimplTemplate(a_pimpl->m_posxmlTemplate->m_posxmlimpl), m_pvArg(a_pvArg)
    {
    }

    EOSSTS Run();

private:
    // The next template sibling, wrapping around to the parent's first child;
    // at the top level there is no wrapping.
    const OsXmlAtom* NextWrap(const OsXmlAtom* a_posxmlatom, const OsXmlAtom* a_posxmlatomParent) const
    {
        const OsXmlAtom* posxmlatom = m_pimplTemplate->SiblingOf(a_posxmlatom);
        if (!posxmlatom && a_posxmlatomParent)
        {
            posxmlatom = m_pimplTemplate->ChildOf(a_posxmlatomParent);
        }
        return posxmlatom;
    }
    // Runs a binding; most elements have none, so that check stays inline.
    EOSSTS Call(void* a_pvObject, OsXmlCallbackFunction a_pfn, const OsXmlCallbacks* a_pcallbacks, int32_t a_lDepth)
    {
        return a_pvObject && a_pfn ? CallBound(a_pvObject, a_pfn, a_pcallbacks, a_lDepth) : OS_STS_SUCCESS;
    }
    EOSSTS CallBound(void* a_pvObject, OsXmlCallbackFunction a_pfn, const OsXmlCallbacks* a_pcallbacks,
                     int32_t a_lDepth);
    EOSSTS Match(WalkLevel* a_pwalklevel, int32_t a_lLevel);
    EOSSTS Cursor(EOSSTS a_eossts);

    COsXmlImpl* m_pimpl;
    COsXmlImpl* m_pimplTemplate;
    void* m_pvArg;
};

EOSSTS CWalk::CallBound(void* a_pvObject, OsXmlCallbackFunction a_pfn, const OsXmlCallbacks* a_pcallbacks,
                        int32_t a_lDepth)
{
    const OsXmlAtom* posxmlatom = m_pimpl->Current();
    char* szCopy = m_pimpl->m_szCopy;
    // Name and text are terminated inside the copy for the call and put back after.
    char* pchNameEnd = szCopy + posxmlatom->szName + posxmlatom->lName;
    char* pchDataEnd = szCopy + posxmlatom->szData + posxmlatom->lData;
    char chName = *pchNameEnd;
    char chData = *pchDataEnd;
    *pchNameEnd = 0;
    *pchDataEnd = 0;
    OsXmlCallback osxmlcallback = {a_pvObject,
                                   m_pimpl->m_posxmlOwner,
                                   a_lDepth,
                                   szCopy + posxmlatom->szName,
                                   szCopy + posxmlatom->szData,
                                   a_pcallbacks ? a_pcallbacks->pvNameArg : 0,
                                   m_pvArg};
    EOSSTS eossts = a_pfn(&osxmlcallback);
    *pchDataEnd = chData;
    *pchNameEnd = chName;
    return eossts;
}

// Matches the current document element against the level's expected
// template element and runs enter, unordered + enter, or unknown.
EOSSTS CWalk::Match(WalkLevel* a_pwalklevel, int32_t a_lLevel)
{
    const OsXmlAtom* posxmlatom = m_pimpl->Current();
    const char* szName = m_pimpl->m_szCopy + posxmlatom->szName;
    const OsXmlAtom* posxmlatomStart = a_pwalklevel->posxmlatomExpected;
    const OsXmlAtom* posxmlatomTry = posxmlatomStart;
    bool blFirst = true;
    a_pwalklevel->posxmlatomMatched = nullptr;
    while (posxmlatomTry)
    {
        if (m_pimplTemplate->NameIs(posxmlatomTry, szName, posxmlatom->lName))
        {
            a_pwalklevel->posxmlatomMatched = posxmlatomTry;
            break;
        }
        blFirst = false;
        posxmlatomTry = NextWrap(posxmlatomTry, a_pwalklevel->posxmlatomParent);
        if (posxmlatomTry == posxmlatomStart)
        {
            break;
        }
    }
    // The parent's bindings, or the first template element's own at the top.
    const OsXmlAtom* posxmlatomOuter = a_pwalklevel->posxmlatomParent;
    const OsXmlAtom* posxmlatomMatched = a_pwalklevel->posxmlatomMatched;
    if (!posxmlatomMatched)
    {
        const OsXmlCallbacks* pcallbacks =
            Bindings(posxmlatomOuter ? posxmlatomOuter : &m_pimplTemplate->m_posxmlatom[0]);
        return Call(pcallbacks->pvObjectUnknown, pcallbacks->osxmlcallbackfunctionUnknown, pcallbacks, a_lLevel);
    }
    const OsXmlCallbacks* pcallbacks = Bindings(posxmlatomMatched);
    if (!blFirst)
    {
        const OsXmlCallbacks* pcallbacksOuter = Bindings(posxmlatomOuter ? posxmlatomOuter : posxmlatomMatched);
        EOSSTS eossts = Call(pcallbacksOuter->pvObjectUnordered, pcallbacksOuter->osxmlcallbackfunctionUnordered,
                             pcallbacksOuter, a_lLevel);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
    }
    return Call(pcallbacks->pvObjectEnter, pcallbacks->osxmlcallbackfunctionEnter, pcallbacks, a_lLevel);
}

// A cursor move of the walk: 0 and 6 are answers, anything else ends the walk.
EOSSTS CWalk::Cursor(EOSSTS a_eossts)
{
    if (a_eossts != OS_STS_SUCCESS && a_eossts != OS_STS_NOSUCHNODE)
    {
        OS_LOG(OS_LOG_WARNING, "XML error...%d", a_eossts);
    }
    return a_eossts;
}

EOSSTS CWalk::Run()
{
    int32_t lStartNode = m_pimpl->m_lCurrentNode;
    WalkLevel awalklevel[OS_XML_MAXDEPTH + 1] = {};
    int32_t lLevel = 0;
    awalklevel[0] = {nullptr, &m_pimplTemplate->m_posxmlatom[0], nullptr};
    EOSSTS eossts = Cursor(m_pimpl->Push());
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    // A stop by a callback leaves the cursor inside the subtree (popped once);
    // a cursor fault puts it back where it stood before the walk.
    auto stop = [&](EOSSTS a_eossts, bool a_blCallback) {
        if (a_blCallback)
        {
            m_pimpl->Pop();
        }
        else
        {
            while (m_pimpl->m_lCurrentNode > lStartNode && m_pimpl->Pop() == OS_STS_SUCCESS)
            {
            }
        }
        return a_eossts;
    };
    for (;;)
    {
        WalkLevel* pwalklevel = &awalklevel[lLevel];
        eossts = Match(pwalklevel, lLevel);
        if (eossts != OS_STS_SUCCESS)
        {
            return stop(eossts, true);
        }
        // Children: into the matched template element's children, or, when it
        // has none, each child goes to its own "unknown" binding; an unknown
        // element's children are skipped.
        eossts = Cursor(m_pimpl->Push());
        if (eossts != OS_STS_SUCCESS)
        {
            return stop(eossts, false);
        }
        const OsXmlAtom* posxmlatomMatched = pwalklevel->posxmlatomMatched;
        if (posxmlatomMatched && m_pimpl->Child() == OS_STS_SUCCESS)
        {
            const OsXmlAtom* posxmlatomChild = m_pimplTemplate->ChildOf(posxmlatomMatched);
            if (posxmlatomChild && lLevel + 1 <= OS_XML_MAXDEPTH)
            {
                awalklevel[++lLevel] = {posxmlatomMatched, posxmlatomChild, nullptr};
                continue;
            }
            const OsXmlCallbacks* pcallbacks = Bindings(posxmlatomMatched);
            do
            {
                eossts = Call(pcallbacks->pvObjectUnknown, pcallbacks->osxmlcallbackfunctionUnknown, pcallbacks,
                              lLevel + 1);
                if (eossts != OS_STS_SUCCESS)
                {
                    return stop(eossts, true);
                }
            } while (m_pimpl->Next() == OS_STS_SUCCESS);
        }
        // Leaving: exit after the children, then the next sibling, or up a level.
        for (;;)
        {
            eossts = Cursor(m_pimpl->Pop());
            if (eossts != OS_STS_SUCCESS)
            {
                return stop(eossts, false);
            }
            pwalklevel = &awalklevel[lLevel];
            posxmlatomMatched = pwalklevel->posxmlatomMatched;
            if (posxmlatomMatched)
            {
                const OsXmlCallbacks* pcallbacks = Bindings(posxmlatomMatched);
                eossts = Call(pcallbacks->pvObjectExit, pcallbacks->osxmlcallbackfunctionExit, pcallbacks, lLevel);
                if (eossts != OS_STS_SUCCESS)
                {
                    return stop(eossts, true);
                }
            }
            if (lLevel == 0)
            {
                m_pimpl->Pop();
                return OS_STS_SUCCESS;
            }
            eossts = Cursor(m_pimpl->Next());
            if (eossts == OS_STS_SUCCESS)
            {
                const OsXmlAtom* posxmlatomFrom = posxmlatomMatched ? posxmlatomMatched : pwalklevel->posxmlatomExpected;
                pwalklevel->posxmlatomExpected = NextWrap(posxmlatomFrom, pwalklevel->posxmlatomParent);
                if (!pwalklevel->posxmlatomExpected)
                {
                    pwalklevel->posxmlatomExpected = posxmlatomFrom;
                }
                break;
            }
            if (eossts != OS_STS_NOSUCHNODE)
            {
                return stop(eossts, false);
            }
            --lLevel;
        }
    }
}
} // namespace

EOSSTS COsXml::Dispatch(void* a_pvArg)
{
    OS_XML_CHECK_IMPL(OS_STS_FAILURE);
    COsXmlImpl* pimpl = m_posxmlimpl;
    if (!pimpl->m_posxmlTemplate || !pimpl->m_posxmlcallbacks || pimpl->m_lState != 2)
    {
        OS_LOG(OS_LOG_WARNING, "%s", s_szNoTemplate);
        return OS_STS_FAILURE;
    }
    if (!pimpl->IsLoaded())
    {
        OS_LOG(OS_LOG_WARNING, "Must call COsXmlImpl::DocumentLoad first...");
        return OS_STS_FAILURE;
    }
    if (!pimpl->Current())
    {
        return OS_STS_NOSUCHNODE;
    }
    CWalk walk(pimpl, a_pvArg);
    return walk.Run();
}

EOSSTS COsXml::DocumentLoadAndDispatch(const char* a_szDocument, int32_t a_lDocumentLength, void* a_pvArg)
{
    EOSSTS eossts = DocumentLoad(a_szDocument, a_lDocumentLength);
    return eossts == OS_STS_SUCCESS ? Dispatch(a_pvArg) : eossts;
}

EOSSTS COsXml::DocumentLoadAndDispatch(const char* a_szDocument, void* a_pvArg)
{
    EOSSTS eossts = DocumentLoad(a_szDocument);
    return eossts == OS_STS_SUCCESS ? Dispatch(a_pvArg) : eossts;
}

EOSSTS COsXml::DocumentLoadDispatch(const char* a_szDocument, void* a_pvArg)
{
    return DocumentLoadAndDispatch(a_szDocument, a_pvArg);
}
