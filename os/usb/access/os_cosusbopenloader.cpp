// Reading an osusbopen text into the caller's open request through the
// template of exported callbacks (the loader context is declared as "this",
// class "COsUsbOpenLoader").
#include "os_cosusbopenloader.h"

#include "os_coscfg.h"
#include "os_cosfilelibrary.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbimpl.h"
#include "os_cosusbnew.h"
#include "os_cosxml.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace
{
// Fills an OsUsbOpen from XML text by letting COsXml walk it against a template whose attributes
// name callbacks. LoadOsUsbOpen registers a loader under the name "this", loads the template and
// then dispatches the text. Each callback fetches the loader from the callback data and passes the
// element's text to the member for that element. Configuration, interface and alternate go
// straight into the request, while a pipe's values gather in the loader between PipeEnter and
// PipeExit, which stores them as one entry. A successful load also replaces the text kept in
// m_szOsUsbOpen.
constexpr char OS_USBOPENLOADER_TEMPLATE[] =
    "<osusbopen enter='this.EnterOsusbopen' exit='this.ExitOsusbopen'>\n"
    "\t<configuration enter='this.EnterOsusbopenConfiguration'></configuration>\n"
    "\t<interface enter='this.EnterOsusbopenInterface'></interface>\n"
    "\t<alternate enter='this.EnterOsusbopenAlternate'></alternate>\n"
    "\t<pipe enter='this.EnterOsusbopenPipe' exit='this.ExitOsusbopenPipe'>\n"
    "\t\t<eosusbpipe enter='this.EnterOsusbopenPipeEosusbpipe'></eosusbpipe>\n"
    "\t\t<endpoint enter='this.EnterOsusbopenPipeEndpoint'></endpoint>\n"
    "\t\t<flag enter='this.EnterOsusbopenPipeFlag'></flag>\n"
    "\t\t<socketport enter='this.EnterOsusbopenPipeSocketport'></socketport>\n"
    "\t</pipe>\n"
    "</osusbopen>";
// The length leaves out the terminating zero and equals what TemplateLength returns. An edit of
// the template that changes its length has to change this number as well.
static_assert(sizeof(OS_USBOPENLOADER_TEMPLATE) - 1 == 611);

// The cast is unchecked: pvObject has to be the COsUsbOpenLoader that LoadOsUsbOpen registered as
// "this".
COsUsbOpenLoader* Self(OsXmlCallback* a_posxmlcallback)
{
    return static_cast<COsUsbOpenLoader*>(a_posxmlcallback->pvObject);
}

// An element without data reads as an empty text, so the members never get null; PipeSocketport
// relies on that for its strlen.
const char* Text(OsXmlCallback* a_posxmlcallback)
{
    return a_posxmlcallback->szData ? a_posxmlcallback->szData : "";
}

// A decimal byte value: false (logged with the element's name) for a text
// that is no number from 0 to 255, so that a wrong value never becomes
// another one by losing its high bits.
bool Byte(const char* a_szText, const char* a_szElement, uint8_t* a_pu8Value)
{
    return SStrToNumber(a_szText, 10, a_szElement, a_pu8Value);
}
} // namespace

bool OsUsbOpenValue(const char* a_szText, const char* a_szElement, const OsUsbName* a_aosusbname, int a_iNames,
                    uint32_t a_u32Max, uint32_t* a_pu32Value)
{
    if (!a_szText || !a_szText[0])
    {
        return false;
    }
    // The first character alone decides between number and name, and a text that starts with a
    // digit never falls back to the names. A number need not occur in the table: "200" as a pipe
    // kind is within INT32_MAX and is taken as 200.
    if (a_szText[0] >= '0' && a_szText[0] <= '9')
    {
        return SStrToNumber(a_szText, 10, 0, a_u32Max, a_szElement, a_pu32Value);
    }
    for (int i = 0; i < a_iNames; ++i)
    {
        if (strcasecmp(a_szText, a_aosusbname[i].szName) == 0)
        {
            *a_pu32Value = a_aosusbname[i].u32Value;
            return true;
        }
    }
    // Pipe kinds end up here too, so the message says "flag" even when the element was eosusbpipe.
    OS_LOG(OS_LOG_ERROR, "Unrecognized pipe flag...<%.64s>", a_szText);
    return false;
}

// Only the pointer is kept, so the request must outlive the loader. The request is not cleared
// here or in LoadOsUsbOpen: what the text does not mention keeps the caller's value.
COsUsbOpenLoader::COsUsbOpenLoader(OsUsbOpen* a_posusbopen)
    : m_posusbopen(a_posusbopen), m_lCount(0), m_eosusbpipe(0), m_ulFlags(0), m_u8Endpoint(0), m_szSocketPort{}
{
}

const char* COsUsbOpenLoader::Template()
{
    return OS_USBOPENLOADER_TEMPLATE;
}

int32_t COsUsbOpenLoader::TemplateLength()
{
    return static_cast<int32_t>(sizeof(OS_USBOPENLOADER_TEMPLATE) - 1);
}

// Runs at the opening and at the closing tag, so Count() is back at 0 once the text has been
// walked. The entries already written to the request stay.
void COsUsbOpenLoader::Osusbopen()
{
    m_lCount = 0;
    PipeEnter();
}

void COsUsbOpenLoader::Configuration(const char* a_szText)
{
    // The result is deliberately not passed on: a refused value is logged by the reader and the
    // walk continues with the next element.
    Byte(a_szText, "configuration", &m_posusbopen->u8Configuration);
}

void COsUsbOpenLoader::Interface(const char* a_szText)
{
    Byte(a_szText, "interface", &m_posusbopen->u8Interface);
}

void COsUsbOpenLoader::Alternate(const char* a_szText)
{
    Byte(a_szText, "alternate", &m_posusbopen->u8Alternate);
}

// Without this reset a pipe that leaves out an element would inherit the previous pipe's value,
// and its flags would add to the earlier ones.
void COsUsbOpenLoader::PipeEnter()
{
    m_eosusbpipe = 0;
    m_ulFlags = 0;
    m_u8Endpoint = 0;
    m_szSocketPort[0] = 0;
}

void COsUsbOpenLoader::PipeEosusbpipe(const char* a_szText)
{
    uint32_t u32Value = 0;
    // The INT32_MAX limit keeps a number within the signed member it is cast to. When the text is
    // refused the kind stays as it was, normally the 0 from PipeEnter, and PipeExit still stores
    // the pipe.
    if (OsUsbOpenValue(a_szText, "eosusbpipe", g_aosusbnamePipe, OS_USBPIPE_NAMES, INT32_MAX, &u32Value))
    {
        m_eosusbpipe = static_cast<int32_t>(u32Value);
    }
}

void COsUsbOpenLoader::PipeEndpoint(const char* a_szText)
{
    Byte(a_szText, "endpoint", &m_u8Endpoint);
}

void COsUsbOpenLoader::PipeFlag(const char* a_szText)
{
    uint32_t u32Value = 0;
    if (OsUsbOpenValue(a_szText, "flag", g_aosusbnamePipeFlags, OS_USBPIPEFLAGS_NAMES, UINT32_MAX, &u32Value))
    {
        // Each flag element adds its bits: the numbers 1 and 2 in two elements give 3, and
        // repeating 1 changes nothing.
        m_ulFlags |= u32Value;
    }
}

void COsUsbOpenLoader::PipeSocketport(const char* a_szText)
{
    // The comparison leaves room for the terminating zero: 15 characters fit the 16-byte member,
    // 16 are refused. The text is dropped whole, so a shortened port is never stored.
    if (std::strlen(a_szText) >= sizeof(m_szSocketPort))
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> socketport too long, ignored...<%.32s>", a_szText);
        return;
    }
    SStrCpy(m_szSocketPort, sizeof(m_szSocketPort), a_szText);
}

void COsUsbOpenLoader::PipeExit()
{
    // The request holds 14 entries: further ones are left out, never
    // written past the table.
    if (m_lCount >= OS_USBPIPE_COUNT)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> osusbopen has more than %d pipes, pipe ignored...%d", OS_USBPIPE_COUNT,
               static_cast<int>(m_eosusbpipe));
        // The count stays at its limit, so each further pipe of this text is refused as well.
        return;
    }
    // Entries are filled from index 0 in the order of the text. The fourteenth pipe goes to index
    // 13 and raises the count to 14, which the check above then stops.
    OsUsbOpenPipe& r = m_posusbopen->aosusbopenpipe[m_lCount++];
    r.eosusbpipe = m_eosusbpipe;
    r.u8Endpoint = m_u8Endpoint;
    r.ulFlags = m_ulFlags;
    SStrCpy(r.szSocketPort, sizeof(r.szSocketPort), m_szSocketPort);
}

// The enter and exit callbacks of <osusbopen> share one body.
EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopen(OsXmlCallback* a_posxmlcallback)
{
    Self(a_posxmlcallback)->Osusbopen();
    return OS_STS_SUCCESS;
}

// The template names a separate exit callback, so it needs its own exported function even though
// the work is the same.
EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_ExitOsusbopen(OsXmlCallback* a_posxmlcallback)
{
    return COsUsbOpenLoader_EnterOsusbopen(a_posxmlcallback);
}

// Like the other callbacks, this returns success even when the value was refused, so one bad
// element does not end the walk.
EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenConfiguration(OsXmlCallback* a_posxmlcallback)
{
    Self(a_posxmlcallback)->Configuration(Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenInterface(OsXmlCallback* a_posxmlcallback)
{
    Self(a_posxmlcallback)->Interface(Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenAlternate(OsXmlCallback* a_posxmlcallback)
{
    Self(a_posxmlcallback)->Alternate(Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipe(OsXmlCallback* a_posxmlcallback)
{
    Self(a_posxmlcallback)->PipeEnter();
    return OS_STS_SUCCESS;
}

// The entry is stored on exit because the child elements have delivered their values only by then.
EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_ExitOsusbopenPipe(OsXmlCallback* a_posxmlcallback)
{
    Self(a_posxmlcallback)->PipeExit();
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeEosusbpipe(OsXmlCallback* a_posxmlcallback)
{
    Self(a_posxmlcallback)->PipeEosusbpipe(Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeEndpoint(OsXmlCallback* a_posxmlcallback)
{
    Self(a_posxmlcallback)->PipeEndpoint(Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeFlag(OsXmlCallback* a_posxmlcallback)
{
    Self(a_posxmlcallback)->PipeFlag(Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeSocketport(OsXmlCallback* a_posxmlcallback)
{
    Self(a_posxmlcallback)->PipeSocketport(Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

// Checks both directions for each name in the callback list: the module must export the function
// and the template must mention it. It does not stop at the first miss, so each missing name gets
// its own log line.
bool COsUsbOpenLoader::CallbacksResolve()
{
    const std::string strTemplate = Template();
    bool blAll = true;
// The quotes are part of the searched text: without the closing one, EnterOsusbopen would also be
// found inside 'this.EnterOsusbopenPipe'.
#define OS_USBOPENLOADER_RESOLVE(N)                                                                                   \
    if (!COsFileLibrary().SharedLibraryGetProc("COsUsbOpenLoader_" #N, OsCfgGetModuleHandle(),                       \
                                               OS_LIBRARYPROC_XMLCALLBACK) ||                                         \
        strTemplate.find("'this." #N "'") == std::string::npos)                                                       \
    {                                                                                                                 \
        OS_LOG(OS_LOG_ERROR, "usb>>> template callback not found...<COsUsbOpenLoader_%s>", #N);                      \
        blAll = false;                                                                                                \
    }
    OS_USBOPENLOADER_CALLBACKS(OS_USBOPENLOADER_RESOLVE)
#undef OS_USBOPENLOADER_RESOLVE
    return blAll;
}

// Loads the request and remembers its text. On failure the remembered text is still the previous
// one, but values that were read before the failure remain in a_posusbopen.
EOSSTS COsUsbImpl::LoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen)
{
    if (!a_szXml)
    {
        OS_LOG(OS_LOG_ERROR, "a_szXml is null...");
        return OS_STS_FAILURE;
    }
    if (!a_posusbopen)
    {
        OS_LOG(OS_LOG_ERROR, "a_osusbopen is null...");
        return OS_STS_FAILURE;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> LoadOsUsbOpen: <%s>", a_szXml);
    // The copy a rebuild reloads: taken now, kept only when this load
    // succeeds, so that it always describes the last request loaded.
    char* szCopy = OsStrDup(a_szXml, __FILE_NAME__, __LINE__);
    if (!szCopy)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }

    COsUsbOpenLoader osusbopenloader(a_posusbopen);
    EOSSTS eossts = OS_STS_FAILURE;
    COsXml* posxml = OS_USB_NEW(COsXml, "COsXml");
    if (posxml)
    {
        // Object, template and text go in this order, and the chain stops at the first step that
        // fails, keeping that step's status for the caller.
        eossts = posxml->DispatchAddObject("this", "COsUsbOpenLoader", &osusbopenloader);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "DispatchAddObject failed...");
        }
        else if ((eossts = posxml->DispatchLoadLength(COsUsbOpenLoader::Template(),
                                                      COsUsbOpenLoader::TemplateLength())) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "DispatchLoad failed...<%.256s>", a_szXml);
        }
        else if ((eossts = posxml->DocumentLoadDispatch(a_szXml, nullptr)) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "DispatchLoadAndDispatch failed...");
        }
        // The XML object goes first, while the loader it was given a pointer to still exists on
        // the stack.
        OS_USB_DELETE(posxml);
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OS_MEM_FREE(szCopy);
        return eossts;
    }
    if (m_szOsUsbOpen)
    {
        OS_MEM_FREE(m_szOsUsbOpen);
    }
    // The member takes over the copy. Since the copy was made before the old text was freed,
    // a_szXml may itself be the old m_szOsUsbOpen.
    m_szOsUsbOpen = szCopy;
    return OS_STS_SUCCESS;
}
