// Fuzz target of the XML reader: loading any text, moving the cursor over
// what loaded, walking it against fixed program templates, reading single
// values out of it, and writing it as a task value that must load again.
#include "os_cosxml.h"
#include "os_cosxmltask.h"
#include "os_cosxmlvalue.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Template callbacks, exported from this program like every dispatching program's.
class CFuzz
{
public:
    int iCalls = 0;
    static EOSSTS CFuzz_Enter(OsXmlCallback* a_posxmlcallback);
    static EOSSTS CFuzz_Other(OsXmlCallback* a_posxmlcallback);
};

EOSSTS CFuzz::CFuzz_Enter(OsXmlCallback* a_posxmlcallback)
{
    auto pfuzz = static_cast<CFuzz*>(a_posxmlcallback->pvObject);
    ++pfuzz->iCalls;
    // Touch what a callback reads: the terminated name and text, and the cursor.
    volatile size_t sizet = std::strlen(a_posxmlcallback->szName) + std::strlen(a_posxmlcallback->szData);
    (void)sizet;
    char sz[16];
    a_posxmlcallback->posxml->NodeGetProperty("k", sz, sizeof(sz));
    return pfuzz->iCalls > 100000 ? OS_STS_BUSY : OS_STS_SUCCESS;
}

EOSSTS CFuzz::CFuzz_Other(OsXmlCallback* a_posxmlcallback)
{
    ++static_cast<CFuzz*>(a_posxmlcallback->pvObject)->iCalls;
    return OS_STS_SUCCESS;
}

namespace
{
const char* const s_aszTemplate[] = {
    "<a enter='this.Enter' exit='this.Other' unknown='this.Other' unordered='this.Other'>"
    "<b enter='this.Enter'><c enter='this.Enter' exit='this.Enter'/><d/></b><e exit='this.Enter'/></a>",
    "<a enter='this.Enter' unknown='this.Enter'/>",
    "<devicelist enter='this.Enter' unknown='this.Other'><device enter='this.Enter' exit='this.Other'>"
    "<vid enter='this.Enter'/><pid enter='this.Enter'/><a><a><a enter='this.Enter'/></a></a></device></devicelist>",
};

void WalkCursor(COsXml* a_posxml, int a_iBudget)
{
    char sz[64];
    int32_t lOffset;
    int32_t lSize;
    for (int ii = 0; ii < a_iBudget; ++ii)
    {
        a_posxml->NodeGetName(sz, sizeof(sz));
        a_posxml->NodeGetData(sz, sizeof(sz));
        a_posxml->NodeGetProperty("k", sz, sizeof(sz));
        a_posxml->NodeGetDataOffset(&lOffset, &lSize);
        if (a_posxml->NodePush() == OS_STS_SUCCESS && a_posxml->NodeChild() == OS_STS_SUCCESS)
        {
            continue;
        }
        a_posxml->NodePop();
        while (a_posxml->NodeNext() != OS_STS_SUCCESS)
        {
            if (a_posxml->NodeGetDepth() <= 0)
            {
                return;
            }
            a_posxml->NodePop();
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 1 || a_sizetData > 1 << 20)
    {
        return 0;
    }
    std::string strText(reinterpret_cast<const char*>(a_pu8Data) + 1, a_sizetData - 1);
    uint8_t u8Mode = a_pu8Data[0];

    // Loading the bytes as they are (a length past a NUL is cut there).
    COsXml osxml;
    if (osxml.DocumentLoad(strText.data(), static_cast<int32_t>(strText.size())) == OS_STS_SUCCESS)
    {
        char sz[32];
        osxml.PrologGetProperty("xml version", sz, sizeof(sz));
        WalkCursor(&osxml, 4096);
    }

    // A walk against a program template.
    CFuzz fuzz;
    COsXml osxmlDispatch;
    osxmlDispatch.DispatchAddObject("this", "CFuzz", &fuzz);
    if (osxmlDispatch.DispatchLoad(s_aszTemplate[u8Mode % 3]) == OS_STS_SUCCESS)
    {
        osxmlDispatch.DocumentLoadAndDispatch(strText.c_str(), nullptr);
        // A second walk over the same document must behave the same.
        int iCalls = fuzz.iCalls;
        fuzz.iCalls = 0;
        if (osxmlDispatch.GetState() == 2 && osxmlDispatch.NodeReset() == OS_STS_SUCCESS &&
            osxmlDispatch.Dispatch(nullptr) == OS_STS_SUCCESS && iCalls <= 100000 && fuzz.iCalls != iCalls)
        {
            __builtin_trap();
        }
    }

    // Single values out of the text, separately and in place.
    char szValue[64];
    OsXmlGetValue(strText.c_str(), "<a>", "</a>", szValue, (u8Mode & 1) != 0);
    std::string strInPlace = strText;
    OsXmlGetValue(strInPlace.data(), "<b>", "</b>", strInPlace.data(), 0, false);
    uint64_t u64;
    OsXmlTaskGetBytes(strText.c_str(), &u64);

    // The text as a value of a task: whatever it holds, the task must load.
    COsXmlTask osxmltask(nullptr, 0);
    osxmltask.XmlBegin("r", 0);
    osxmltask.TagOpen("v", 1);
    if (u8Mode & 2)
    {
        osxmltask.TagValueCdata("x", strText.c_str());
    }
    else
    {
        osxmltask.TagValueAuto("x", strText.c_str());
    }
    osxmltask.TagClose("v");
    osxmltask.XmlEnd("r");
    if (!osxmltask.GetError(false) && osxml.DocumentLoad(osxmltask.GetXmlTask()) != OS_STS_SUCCESS)
    {
        __builtin_trap();
    }
    return 0;
}
