// The reader's shell: construction, loading and state, each member checking
// its implementation first.
#include "os_cosxmlimpl.h"

#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

// Creates, loads, empties and destroys the XML reader, and reads or sets its state, atom count and
// growth steps. The public methods first check the implementation pointer, then forward to the
// implementation or touch its fields directly. Unloading drops the document copy and zeroes the
// counters but keeps the atom arrays, which live until the destructor. The state is 1 after an
// unload and 3 once skipping is asked for.
COsXmlImpl::COsXmlImpl(COsXml* a_posxmlOwner) : m_posxmlOwner(a_posxmlOwner)
{
}

COsXmlImpl::~COsXmlImpl()
{
    ReleaseDispatch();
    if (m_szCopy)
    {
        OS_MEM_FREE(m_szCopy);
    }
    // m_plAfter is freed under the test of m_posxmlatom alone, so the two arrays must be allocated
    // and released as a pair.
    if (m_posxmlatom)
    {
        OS_MEM_FREE(m_posxmlatom);
        OS_MEM_FREE(m_plAfter);
    }
    if (m_posxmlatomProlog)
    {
        OS_MEM_FREE(m_posxmlatomProlog);
    }
    if (m_posfile)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(m_posfile));
        delete m_posfile;
    }
}

void COsXmlImpl::Unload()
{
    m_lAtomsInUse = 0;
    m_lCurrentNode = 0;
    m_lPrologInUse = 0;
    // The cursor entries point into the atom array, which outlives the document; left in place,
    // they would still lead to atoms whose offsets refer to the freed copy.
    std::fill(std::begin(m_aposxmlatomNode), std::end(m_aposxmlatomNode), nullptr);
    // The copy is replaced on the next load; the atom arrays stay for reuse.
    if (m_szCopy)
    {
        OS_MEM_FREE(m_szCopy);
        m_szCopy = nullptr;
    }
    m_lCopyCapacity = 0;
    m_lCopyLength = 0;
    m_lState = 1;
}

// The allocation does not throw: on failure the pointer stays null and the object still exists,
// which is why the methods check it on entry.
COsXml::COsXml() : m_posxmlimpl(new (std::nothrow) COsXmlImpl(this))
{
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_posxmlimpl),
               static_cast<int>(sizeof(COsXmlImpl)), "COsXmlImpl");
}

COsXml::~COsXml()
{
    if (m_posxmlimpl)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(m_posxmlimpl));
    }
    delete m_posxmlimpl;
    m_posxmlimpl = nullptr;
}

EOSSTS COsXml::DocumentLoad(const char* a_szDocument, int32_t a_lDocumentLength)
{
    OS_XML_CHECK_IMPL(OS_STS_FAILURE);
    return m_posxmlimpl->Load(a_szDocument, a_lDocumentLength);
}

EOSSTS COsXml::DocumentLoad(const char* a_szDocument)
{
    OS_XML_CHECK_IMPL(OS_STS_FAILURE);
    if (!a_szDocument)
    {
        OS_LOG(OS_LOG_WARNING, "a_szDocument is null...");
        return OS_STS_FAILURE;
    }
    size_t sizetLength = std::strlen(a_szDocument);
    // A length of 2147483646 is the largest accepted, so the length plus one still fits an
    // int32_t.
    if (sizetLength >= static_cast<size_t>(INT32_MAX))
    {
        OS_LOG(OS_LOG_WARNING, "a_lDocumentLength is too large...");
        return OS_STS_FAILURE;
    }
    return m_posxmlimpl->Load(a_szDocument, static_cast<int32_t>(sizetLength));
}

void COsXml::DocumentUnload()
{
    OS_XML_CHECK_IMPL();
    m_posxmlimpl->Unload();
}

int32_t COsXml::GetState()
{
    // 0 stands for a missing implementation and differs from the states 1 and 3 set here.
    OS_XML_CHECK_IMPL(0);
    return m_posxmlimpl->m_lState;
}

void COsXml::SetSkip()
{
    OS_XML_CHECK_IMPL();
    if (m_posxmlimpl->m_lState != 1)
    {
        OS_LOG(OS_LOG_ERROR, "Setting to skip something that wasn't free...");
    }
    m_posxmlimpl->m_lState = 3;
}

int32_t COsXml::GetAtomCount()
{
    OS_XML_CHECK_IMPL(0);
    return m_posxmlimpl->m_lAtomsInUse;
}

namespace
{
// Sets a growth step unless it is below the smallest one; the old step.
int32_t SetStep(int32_t* a_plStep, int32_t a_lGrowStep)
{
    int32_t lOld = *a_plStep;
    // A smaller step is ignored without a log, and the old step is returned either way, so the
    // result does not tell whether the new one was taken.
    if (a_lGrowStep >= OS_XML_GROWSTEP)
    {
        *a_plStep = a_lGrowStep;
    }
    return lOld;
}
} // namespace

int32_t COsXml::SetGrowStep(int32_t a_lGrowStep)
{
    OS_XML_CHECK_IMPL(0);
    return SetStep(&m_posxmlimpl->m_lGrowStep, a_lGrowStep);
}

int32_t COsXml::SetTemplateGrowStep(int32_t a_lGrowStep)
{
    OS_XML_CHECK_IMPL(0);
    return SetStep(&m_posxmlimpl->m_lTemplateGrowStep, a_lGrowStep);
}
