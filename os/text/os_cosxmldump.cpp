// Prints the atoms of the loaded document to standard output, for debugging
// a template or a document by hand.
#include "os_cosxmlimpl.h"

#include <cstdio>

namespace
{
// Takes a plain integer rather than the enumeration, so a kind outside the known values still
// prints, as "<<invalid>>".
const char* TypeName(int32_t a_lType)
{
    switch (a_lType)
    {
        case OS_XML_TYPE_UNDEFINED: return "OS_XML_TYPE_UNDEFINED";
        case OS_XML_TYPE_TAG: return "OS_XML_TYPE_TAG";
        case OS_XML_TYPE_PROPERTY: return "OS_XML_TYPE_PROPERTY";
        case OS_XML_TYPE_TEXT: return "OS_XML_TYPE_TEXT";
        case OS_XML_TYPE_LAST: return "OS_XML_TYPE_LAST";
        default: return "<<invalid>>";
    }
}

// "%p" expects an object pointer, so function pointers are converted before they are printed.
void* AsPointer(OsXmlCallbackFunction a_pfn)
{
    return reinterpret_cast<void*>(a_pfn);
}
} // namespace

void COsXml::Dump()
{
    // The empty argument leaves the macro with a plain return, as this function gives no value.
    OS_XML_CHECK_IMPL();
    const COsXmlImpl* pimpl = m_posxmlimpl;
    static const char s_szDashes[] = "-------------------------------------------------------";
    std::printf("pod.m_lAllocatedAtoms=%d\n", pimpl->m_lAllocatedAtoms);
    std::printf("pod.m_lAtomsInUse=%d\n", pimpl->m_lAtomsInUse);
    for (int32_t ii = 0; ii < pimpl->m_lAtomsInUse; ++ii)
    {
        const OsXmlAtom* posxmlatom = &pimpl->m_posxmlatom[ii];
        std::printf("\nAtom %d:\n%s\n", ii, s_szDashes);
        std::printf("OsXmlAtom : this=0x%p\n", static_cast<const void*>(posxmlatom));
        std::printf("eosxmltype=%s\n", TypeName(posxmlatom->eosxmltype));
        std::printf("lDepth=%d lIndex=%d\n", posxmlatom->lDepth, posxmlatom->lIndex);
        if (pimpl->m_szCopy)
        {
            // Names and values are offsets into the copy without a NUL of their own, so the length
            // limits the print: for "<ab>" offset 1 and length 2 print "ab".
            std::printf("szName,lName=%d,%d \"%.*s\"\n", posxmlatom->szName, posxmlatom->lName, posxmlatom->lName,
                        pimpl->m_szCopy + posxmlatom->szName);
            // An element's text reaches from its start tag to its closing tag, nested markup
            // included, unless it held CDATA. For "<a><b/></a>" the root has offset 3 and length 4
            // and prints "<b/>".
            std::printf("szData,lData=%d,%d \"%.*s\"\n", posxmlatom->szData, posxmlatom->lData, posxmlatom->lData,
                        pimpl->m_szCopy + posxmlatom->szData);
        }
        else
        {
            std::printf("szName,lName=%d (szData=null)\n", posxmlatom->lName);
            std::printf("szData,lData=%d (szData=null)\n", posxmlatom->lData);
        }
        // DispatchLoad sets this link on the atoms of the template reader; the loader creates
        // atoms with null here.
        const OsXmlCallbacks* pcallbacks = posxmlatom->pCallbacks;
        if (pcallbacks)
        {
            std::printf("pCallbacks=%s%p:\n", "0x", static_cast<const void*>(pcallbacks));
            std::printf("\tpvObjectEnter=%s%p\tosxmlcallbackfunctionEnter=%s%p\n", "0x", pcallbacks->pvObjectEnter,
                        "0x", AsPointer(pcallbacks->osxmlcallbackfunctionEnter));
            std::printf("\tpvObjectExit =%s%p\tosxmlcallbackfunctionExit =%s%p\n", "0x", pcallbacks->pvObjectExit,
                        "0x", AsPointer(pcallbacks->osxmlcallbackfunctionExit));
            // This pair and the next may come from an ancestor, as the record does not tell
            // inherited handlers from the element's own.
            std::printf("\tpvObjectUnknown =%s%p\tosxmlcallbackfunctionUnknown =%s%p\n", "0x",
                        pcallbacks->pvObjectUnknown, "0x", AsPointer(pcallbacks->osxmlcallbackfunctionUnknown));
            std::printf("\tpvObjectUnordered =%s%p\tosxmlcallbackfunctionUnordered =%s%p\n", "0x",
                        pcallbacks->pvObjectUnordered, "0x", AsPointer(pcallbacks->osxmlcallbackfunctionUnordered));
            // Holds the "user" value as an integer, either a literal or the address of an export;
            // zero also stands for a failed lookup.
            std::printf("\n\tpvNameArg=%s%p\n", "0x", reinterpret_cast<void*>(pcallbacks->pvNameArg));
        }
        else
        {
            std::printf("pCallbacks=null\n");
        }
        std::printf("%s\n\n\n", s_szDashes);
    }
}
