// The task-message builder. Every piece is written whole or not at all: it
// must fit with its terminating NUL, else the error flag is set. Values from
// outside go into CDATA with "]]>" split, so that a value can never end the
// section early or inject elements.
#include "os_cosxmltask.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosxmlcdata.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>

namespace
{
// Builds an XML message piece by piece in one fixed-size buffer, or loads a finished one so that
// its header numbers can be changed. The public methods check call order and nesting depth, then
// hand a small builder function to Write, which measures the piece, checks the room and copies it
// behind the current position. A task runs from TaskBegin through tags, values and fragments to
// TaskEnd, a plain text from XmlBegin to XmlEnd. A refused step writes nothing and sets an error
// flag, which stays set until GetError or a new start clears it.
constexpr char s_szHeader[] =
    "<task bytes='####################' id='00000000000000000000' reply='00000000000000000000'>\n";
static_assert(sizeof(s_szHeader) - 1 == 91, "the task header is 91 characters");
constexpr uint32_t s_u32Header = 91;
// Each offset is the index of a field's first digit in the header: 13 characters come before the
// bytes digits, 13 + 20 + 6 gives 39 for id, and 39 + 20 + 9 gives 68 for reply. A change to the
// header text must change these too.
constexpr int32_t s_lBytesOffset = 13;
constexpr int32_t s_lIdOffset = 39;
constexpr int32_t s_lReplyOffset = 68;
// The largest 64-bit unsigned number has 20 decimal digits, so a field can hold every value and
// never changes its width.
constexpr uint32_t s_u32Digits = 20;
constexpr uint32_t s_u32MinCapacity = 65536;
constexpr char s_szTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
// InsertXml takes its indent from s_szTabs in one view, so this limit must not exceed the 16 tabs
// there.
constexpr int32_t s_lMaxShift = 14;

// The calling thread's block of the name, from the memory manager (null
// when it cannot be had, or when the services do not run).
char* ThreadBlock(const char* a_szName, uint32_t a_u32Size)
{
    // The block is asked for again on every use and its pointer is not kept, so the text relies on
    // the same name and size giving the same thread the same block.
    return g_posmem ? static_cast<char*>(
                          g_posmem->ThreadSafeAlloc(a_szName, a_u32Size, __FILE_NAME__, __LINE__, OS_MEM_FLAG_NORMAL))
                    : nullptr;
}

void ThreadBlockFree(const char* a_szName)
{
    if (g_posmem)
    {
        g_posmem->ThreadSafeFree(a_szName, __FILE_NAME__, __LINE__, OS_MEM_FLAG_NORMAL);
    }
}

bool HasControl(std::string_view a_sv)
{
    for (char ch : a_sv)
    {
        // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed and
        // would count as a control character. Tab, line feed and carriage return are the only
        // characters below 0x20 that XML 1.0 allows.
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r')
        {
            return true;
        }
    }
    return false;
}
} // namespace

// Holds the text and its state in one of two modes: a heap buffer owned by the object when there
// is no usable name, or a named block belonging to the calling thread. m_pchBuffer tells them
// apart, being null in named mode.
class COsXmlTaskImpl
{
public:
    COsXmlTaskImpl(const char* a_szName, uint32_t a_u32Size)
    {
        m_u32Capacity = a_u32Size > s_u32MinCapacity ? a_u32Size : s_u32MinCapacity;
        if (a_szName && a_szName[0])
        {
            SStrNcpy(m_szName, sizeof(m_szName), a_szName, sizeof(m_szName) - 1);
        }
        // Named blocks are tracked under ":name:thread:", so a name holds no colon.
        if (std::strchr(m_szName, ':'))
        {
            OS_LOG(OS_LOG_WARNING, "xmltask>>> a block name can't hold ':'...<%s>", m_szName);
            m_szName[0] = 0;
            m_blError = true;
        }
        // The whole name is the block's key: a name that does not fit is refused, not cut.
        if (a_szName && std::strlen(a_szName) >= sizeof(m_szName))
        {
            OS_LOG(OS_LOG_WARNING, "xmltask>>> a block name can't be longer than 63 characters...");
            m_szName[0] = 0;
            m_blError = true;
        }
        // A refused name has been emptied above, so it ends up here as well and the builder still
        // gets a heap buffer, with the error flag set.
        if (!m_szName[0])
        {
            m_pchBuffer = static_cast<char*>(OS_MEM_ALLOC(m_u32Capacity));
            if (!m_pchBuffer)
            {
                OS_LOG(OS_LOG_WARNING, "OsMemAlloc failed");
                m_blError = true;
            }
        }
    }

    ~COsXmlTaskImpl()
    {
        if (m_pchBuffer)
        {
            OS_MEM_FREE(m_pchBuffer);
        }
        else if (m_szName[0])
        {
            ThreadBlockFree(m_szName);
        }
    }

    char* GetXmlTaskBuffer() { return m_pchBuffer ? m_pchBuffer : m_szName[0] ? ThreadBlock(m_szName, m_u32Capacity) : nullptr; }

    // The buffer a step writes into. A named builder's text lives in the
    // calling thread's block, while position, level and offsets describe the
    // text of the thread that started it: a step from another thread would
    // write at that position into its own, unrelated block. Such a step is
    // refused (null); only a new start (clear, begin, load) moves the text
    // to the calling thread.
    char* TextBuffer()
    {
        // Heap mode skips this test, because its one buffer is the same for all threads.
        if (!m_pchBuffer && m_szName[0] && m_idOwner != std::this_thread::get_id())
        {
            Refuse("xmltask>>> the text belongs to another thread...");
            return nullptr;
        }
        char* pch = GetXmlTaskBuffer();
        if (!pch)
        {
            Refuse("GetXmlTaskBuffer failed...");
        }
        return pch;
    }

    void Refuse(const char* a_szFormat, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list valist;
        va_start(valist, a_szFormat);
        COsLog::Vprintf(g_poslog, __FILE_NAME__, __LINE__, OS_LOG_WARNING, a_szFormat, valist);
        va_end(valist);
        m_blError = true;
    }

    // Starts a new text and makes the calling thread its owner. The error flag is reset too, so an
    // error from the constructor or an earlier text must be read before this runs.
    void Clear()
    {
        m_u32Position = 0;
        m_lBytes = m_lId = m_lReply = 0;
        m_blBegun = m_blOpen = false;
        m_u32Level = 0;
        m_blError = false;
        m_idOwner = std::this_thread::get_id();
        char* pch = GetXmlTaskBuffer();
        // A missing block is not reported here; the next Write finds it missing and sets the flag.
        if (pch)
        {
            std::memset(pch, 0, m_u32Capacity);
        }
    }

    // Runs the builder once to count and once to write, so that a piece is
    // written whole (with a NUL behind it) or not at all.
    template <typename F>
    bool Write(F a_build)
    {
        size_t sizetTotal = 0;
        // The first pass only adds up sizes. The builder must produce the same pieces in both
        // passes, since the second one copies without checking the room again.
        a_build([&](std::string_view a_sv) { sizetTotal += a_sv.size(); });
        char* pch = TextBuffer();
        if (!pch)
        {
            return false;
        }
        // The extra 1 is for the NUL. With a capacity of 65536 and a position of 65500, a piece of
        // 35 characters just fits and one of 36 is refused.
        if (m_u32Position + sizetTotal + 1 > m_u32Capacity)
        {
            Refuse("xmltask>>> overflow...");
            return false;
        }
        a_build([&](std::string_view a_sv) {
            std::memcpy(pch + m_u32Position, a_sv.data(), a_sv.size());
            m_u32Position += static_cast<uint32_t>(a_sv.size());
        });
        pch[m_u32Position] = 0;
        return true;
    }

    template <typename S>
    static void Tabs(S a_sink, uint32_t a_u32Count)
    {
        constexpr uint32_t u32Run = sizeof(s_szTabs) - 1;
        // The comparison is strict, so the last run of up to 16 tabs is left to the call below. A
        // count of 20 gives 16 and then 4, and a count of 0 gives one empty piece.
        for (; a_u32Count > u32Run; a_u32Count -= u32Run)
        {
            a_sink(std::string_view(s_szTabs, u32Run));
        }
        a_sink(std::string_view(s_szTabs, a_u32Count));
    }

    // Writes a complete element on one line, from its start tag to the line feed. Every check
    // comes before Write, so a refused value leaves the text as it was.
    void Value(const char* a_pszName, const char* a_pszValue, bool a_blNoIndent, bool a_blCdata)
    {
        if (!a_pszName || !a_pszValue)
        {
            Refuse("xmltask>>> a_pszName or a_pszValue is null...");
            return;
        }
        // A value without indent may stand directly below the root, where no element is open.
        // Right after TaskBegin without a status, an indented value is refused and an unindented
        // one is taken.
        if (!m_blBegun || (!m_blOpen && !a_blNoIndent))
        {
            Refuse("xmltask>>> out of order...");
            return;
        }
        std::string_view svValue(a_pszValue);
        // This applies to CDATA as well, because a CDATA section can't carry these characters
        // either.
        if (HasControl(svValue))
        {
            Refuse("xmltask>>> control character in value...<%s>", a_pszName);
            return;
        }
        // Plain values are never escaped here. Any "&" is refused, so text that is already
        // escaped, such as "&amp;", has to go through CDATA and is then read back literally. A
        // lone ">" is allowed.
        if (!a_blCdata && (svValue.find_first_of("<&") != std::string_view::npos ||
                           svValue.find("]]>") != std::string_view::npos))
        {
            Refuse("xmltask>>> markup in value, use CDATA...<%s>", a_pszName);
            return;
        }
        // A value sits one step deeper than the element around it: inside an element opened at
        // level 1 it gets two tabs.
        uint32_t u32Tabs = a_blNoIndent ? 0 : m_u32Level + 1;
        Write([&](auto a_sink) {
            Tabs(a_sink, u32Tabs);
            a_sink("<");
            a_sink(a_pszName);
            a_sink(">");
            if (a_blCdata)
            {
                // The section is built anew in each of the two passes. A local string is enough,
                // because the sink measures or copies the characters before it returns.
                std::string strCdata;
                OsXmlAppendCdata(&strCdata, svValue);
                a_sink(std::string_view(strCdata));
            }
            else
            {
                a_sink(svValue);
            }
            a_sink("</");
            a_sink(a_pszName);
            a_sink(">\n");
        });
    }

    // The checks every building member starts with: a name, a begun text and,
    // when asked, an open element.
    bool Ready(const char* a_pszName, bool a_blNeedsOpen)
    {
        if (!a_pszName)
        {
            Refuse("xmltask>>> a_pszName is null...");
            return false;
        }
        // TagClose asks for an open element. TagOpen, InsertXml and XmlEnd don't, since they may
        // also work directly below the root.
        if (!m_blBegun || (a_blNeedsOpen && !m_blOpen))
        {
            Refuse("xmltask>>> out of order...");
            return false;
        }
        return true;
    }

    // One tag on its own line: the level's tabs, "<" or "</", the name, ">".
    bool WriteTag(uint32_t a_u32Tabs, const char* a_szOpener, const char* a_pszName)
    {
        return Write([&](auto a_sink) {
            Tabs(a_sink, a_u32Tabs);
            a_sink(a_szOpener);
            a_sink(a_pszName);
            a_sink(">\n");
        });
    }

    // Writes a number over the 20 digits of a field found by a begin or a load.
    void SetField(int32_t a_lOffset, uint64_t a_u64Value, const char* a_szField)
    {
        char* pch = TextBuffer();
        if (!pch)
        {
            return;
        }
        // A field the text does not hold, or one shorter than 20 characters,
        // is never written: that would overwrite other parts of the text.
        if (a_lOffset <= 0 || a_lOffset + s_u32Digits >= m_u32Position || pch[a_lOffset + s_u32Digits] != '\'')
        {
            Refuse("xmltask>>> no %s field to write...", a_szField);
            return;
        }
        char szDigits[s_u32Digits + 1];
        std::snprintf(szDigits, sizeof(szDigits), "%020llu", static_cast<unsigned long long>(a_u64Value));
        // Only the digits are copied. The NUL from snprintf would otherwise replace the closing
        // quote and cut the text short.
        std::memcpy(pch + a_lOffset, szDigits, s_u32Digits);
    }

    char* m_pchBuffer = nullptr;
    // Length of the text so far and the place of the next piece. The NUL behind it is not counted,
    // except after XmlEnd.
    uint32_t m_u32Position = 0;
    // Offsets of the first digit of each header field. 0 stands for none, which is also what a
    // plain text has.
    int32_t m_lBytes = 0;
    int32_t m_lId = 0;
    int32_t m_lReply = 0;
    bool m_blBegun = false;
    // True while an element below the root is open, or from the start for a plain text begun at
    // level 1 or deeper.
    bool m_blOpen = false;
    char m_szName[64] = {};
    uint32_t m_u32Capacity = 0;
    // Depth of the innermost open element, which is also its number of tabs. The root of a task
    // counts as 0.
    uint32_t m_u32Level = 0;
    bool m_blError = false;
    // The thread whose block holds the text (named mode).
    std::thread::id m_idOwner = std::this_thread::get_id();
};

// The implementation is allocated with nothrow, so it can be null after construction. The argument
// is the value to return and stays empty in void methods.
#define OS_XMLTASK_CHECK_IMPL(failure)                             \
    if (!m_posxmltaskimpl)                                         \
    {                                                              \
        OS_LOG(OS_LOG_WARNING, "m_posxmltaskimpl is null...");     \
        return failure;                                            \
    }

COsXmlTask::COsXmlTask(const char* a_szName, uint32_t a_u32Size)
    : m_posxmltaskimpl(new (std::nothrow) COsXmlTaskImpl(a_szName, a_u32Size))
{
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_posxmltaskimpl),
               static_cast<int>(sizeof(COsXmlTaskImpl)), "COsXmlTaskImpl");
    if (m_posxmltaskimpl)
    {
        // Zeroing makes the text NUL-terminated behind the position from the start.
        char* pch = m_posxmltaskimpl->GetXmlTaskBuffer();
        if (pch)
        {
            std::memset(pch, 0, m_posxmltaskimpl->m_u32Capacity);
        }
    }
}

COsXmlTask::~COsXmlTask()
{
    if (m_posxmltaskimpl)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(m_posxmltaskimpl));
    }
    delete m_posxmltaskimpl;
    m_posxmltaskimpl = nullptr;
}

void COsXmlTask::Clear()
{
    OS_XMLTASK_CHECK_IMPL();
    m_posxmltaskimpl->Clear();
}

// Starts a task with zeroed fields and fills in the ids that are given. An id of 0 needs no write,
// because the header already holds zeros.
void COsXmlTask::TaskBegin(int32_t a_nTaskId, int32_t a_nReplyId, const char* a_szStatus)
{
    OS_XMLTASK_CHECK_IMPL();
    COsXmlTaskImpl* pimpl = m_posxmltaskimpl;
    pimpl->Clear();
    pimpl->m_blBegun = true;
    if (!pimpl->Write([](auto a_sink) { a_sink(std::string_view(s_szHeader, s_u32Header)); }))
    {
        return;
    }
    // The offsets are set only once the header is in the buffer. Until then they are 0, and
    // SetField refuses to write.
    pimpl->m_lBytes = s_lBytesOffset;
    pimpl->m_lId = s_lIdOffset;
    pimpl->m_lReply = s_lReplyOffset;
    if (a_nTaskId)
    {
        SetTaskId(a_nTaskId);
    }
    if (a_nReplyId)
    {
        SetReplyId(a_nReplyId);
    }
    if (a_szStatus && a_szStatus[0])
    {
        // The three calls leave the level at 0 with nothing open, so the caller goes on as if no
        // status had been given. The status is written as plain text, so one with "<" or "&" is
        // refused and leaves the element empty.
        TagOpen("reportstatus", 1);
        TagValue("status", a_szStatus, false);
        TagClose("reportstatus");
    }
}

void COsXmlTask::XmlBegin(const char* a_pszName, uint32_t a_u32Level)
{
    OS_XMLTASK_CHECK_IMPL();
    COsXmlTaskImpl* pimpl = m_posxmltaskimpl;
    pimpl->Clear();
    if (!a_pszName)
    {
        pimpl->Refuse("xmltask>>> a_pszName is null...");
        return;
    }
    // The root keeps the level it is given, so a text can be indented for later use inside
    // another. Begun at level 2, the root gets two tabs and its direct values three. Begun at
    // level 0, indented values need a TagOpen first.
    pimpl->m_u32Level = a_u32Level;
    pimpl->m_blBegun = true;
    pimpl->m_blOpen = a_u32Level > 0;
    pimpl->WriteTag(a_u32Level, "<", a_pszName);
}

void COsXmlTask::SetTaskId(int32_t a_nTaskId)
{
    OS_XMLTASK_CHECK_IMPL();
    if (a_nTaskId < 0)
    {
        m_posxmltaskimpl->Refuse("xmltask>>> a_nTaskId is negative...");
        return;
    }
    // SetField doesn't ask for a begun text, so the id can still be set after TaskEnd or on a text
    // from LoadTask.
    m_posxmltaskimpl->SetField(m_posxmltaskimpl->m_lId, static_cast<uint64_t>(a_nTaskId), "id");
}

void COsXmlTask::SetReplyId(int32_t a_nReplyId)
{
    OS_XMLTASK_CHECK_IMPL();
    if (a_nReplyId < 0)
    {
        m_posxmltaskimpl->Refuse("xmltask>>> a_nReplyId is negative...");
        return;
    }
    m_posxmltaskimpl->SetField(m_posxmltaskimpl->m_lReply, static_cast<uint64_t>(a_nReplyId), "reply");
}

void COsXmlTask::TagOpen(const char* a_pszName, uint32_t a_u32Level)
{
    OS_XMLTASK_CHECK_IMPL();
    COsXmlTaskImpl* pimpl = m_posxmltaskimpl;
    if (!pimpl->Ready(a_pszName, false))
    {
        return;
    }
    // The caller states the depth it expects, and only one step down is accepted. At level 1 the
    // next tag must be given level 2; both 1 and 3 are refused.
    if (a_u32Level != pimpl->m_u32Level + 1)
    {
        pimpl->Refuse("xmltask>>> depth error...%u, must be %u", a_u32Level, pimpl->m_u32Level + 1);
        return;
    }
    // Level and open state change only after the tag is written, so they always match the text,
    // even when the buffer is full.
    if (pimpl->WriteTag(a_u32Level, "<", a_pszName))
    {
        pimpl->m_u32Level = a_u32Level;
        pimpl->m_blOpen = true;
    }
}

void COsXmlTask::TagClose(const char* a_pszName)
{
    OS_XMLTASK_CHECK_IMPL();
    COsXmlTaskImpl* pimpl = m_posxmltaskimpl;
    if (!pimpl->Ready(a_pszName, true))
    {
        return;
    }
    if (pimpl->m_u32Level == 0)
    {
        pimpl->Refuse("xmltask>>> depth error...0, must be 1 or more");
        return;
    }
    // The end tag gets the tabs of its start tag, and only then does the level drop. Names are not
    // remembered, so the caller must pass the name it opened with.
    if (pimpl->WriteTag(pimpl->m_u32Level, "</", a_pszName))
    {
        --pimpl->m_u32Level;
        pimpl->m_blOpen = pimpl->m_u32Level > 0;
    }
}

void COsXmlTask::TagValue(const char* a_pszName, const char* a_pszValue, bool a_blNoIndent)
{
    OS_XMLTASK_CHECK_IMPL();
    m_posxmltaskimpl->Value(a_pszName, a_pszValue, a_blNoIndent, false);
}

void COsXmlTask::TagValueCdata(const char* a_pszName, const char* a_pszValue)
{
    OS_XMLTASK_CHECK_IMPL();
    m_posxmltaskimpl->Value(a_pszName, a_pszValue, false, true);
}

void COsXmlTask::TagValueAuto(const char* a_pszName, const char* a_pszValue)
{
    OS_XMLTASK_CHECK_IMPL();
    // The set includes ">", so a value with "]]>" also goes into CDATA and can't be refused as
    // markup. A null value is passed on for Value to report.
    bool blCdata = a_pszValue && std::strpbrk(a_pszValue, "<>&'") != nullptr;
    m_posxmltaskimpl->Value(a_pszName, a_pszValue, false, blCdata);
}

void COsXmlTask::TagValueInt(const char* a_pszName, int32_t a_nValue, bool a_blNoIndent)
{
    OS_XMLTASK_CHECK_IMPL();
    // The longest value, -2147483648, takes 11 characters and a NUL.
    char szValue[16];
    std::snprintf(szValue, sizeof(szValue), "%d", a_nValue);
    m_posxmltaskimpl->Value(a_pszName, szValue, a_blNoIndent, false);
}

void COsXmlTask::TagValueDouble(const char* a_pszName, double a_dValue, bool a_blNoIndent)
{
    OS_XMLTASK_CHECK_IMPL();
    char szValue[32];
    // "%f" writes out all digits before the point, more than 300 for the largest doubles, so a
    // value may not fit. It is then refused and not written in part.
    if (SStrPrintf(szValue, sizeof(szValue), "%f", a_dValue) < 0)
    {
        m_posxmltaskimpl->Refuse("xmltask>>> overflow...");
        return;
    }
    m_posxmltaskimpl->Value(a_pszName, szValue, a_blNoIndent, false);
}

void COsXmlTask::TagValuePtr(const char* a_pszName, uint32_t a_u32Value)
{
    OS_XMLTASK_CHECK_IMPL();
    char szValue[16];
    PtrToStr(szValue, sizeof(szValue), a_u32Value);
    m_posxmltaskimpl->Value(a_pszName, szValue, false, false);
}

// Copies a ready-made fragment into the text, moving its lines right or left by the given number
// of tabs. Level and open state stay as they are, so the fragment must close every element it
// opens.
void COsXmlTask::InsertXml(const char* a_pszXml, uint32_t a_u32Length, int32_t a_iLevelShift)
{
    OS_XMLTASK_CHECK_IMPL();
    COsXmlTaskImpl* pimpl = m_posxmltaskimpl;
    if (!pimpl->Ready(a_pszXml, false))
    {
        return;
    }
    // A length of 0 means up to the NUL. A given length is an upper limit, and an earlier NUL
    // still ends the fragment.
    std::string_view svFragment(a_pszXml, a_u32Length ? strnlen(a_pszXml, a_u32Length) : std::strlen(a_pszXml));
    int32_t lShift = a_iLevelShift < -s_lMaxShift ? -s_lMaxShift : a_iLevelShift > s_lMaxShift ? s_lMaxShift : a_iLevelShift;
    if (lShift != 0)
    {
        // A re-indented fragment ends with its last line feed.
        size_t sizetLast = svFragment.rfind('\n');
        // Whatever follows the last line feed is dropped, which is usually the indent of a closing
        // tag. A fragment without any line feed is kept whole.
        if (sizetLast != std::string_view::npos)
        {
            svFragment = svFragment.substr(0, sizetLast + 1);
        }
    }
    std::string_view svTabs(s_szTabs, static_cast<size_t>(lShift < 0 ? -lShift : lShift));
    bool blWritten = pimpl->Write([&](auto a_sink) {
        size_t sizetFrom = 0;
        // The fragment's leading line feed is not copied.
        bool blLineStart = true;
        if (!svFragment.empty() && svFragment[0] == '\n')
        {
            sizetFrom = 1;
        }
        while (sizetFrom < svFragment.size())
        {
            if (blLineStart && lShift > 0)
            {
                a_sink(svTabs);
            }
            else if (blLineStart && lShift < 0 && svFragment.substr(sizetFrom, svTabs.size()) == svTabs)
            {
                sizetFrom += svTabs.size();
            }
            size_t sizetEnd = svFragment.find('\n', sizetFrom);
            // The line feed belongs to its line, so the next round starts at the first character
            // of the following line.
            sizetEnd = sizetEnd == std::string_view::npos ? svFragment.size() : sizetEnd + 1;
            a_sink(svFragment.substr(sizetFrom, sizetEnd - sizetFrom));
            sizetFrom = sizetEnd;
            blLineStart = true;
        }
    });
    // A trailing tab would indent the next element twice.
    char* pch = blWritten ? pimpl->GetXmlTaskBuffer() : nullptr;
    if (pch && pimpl->m_u32Position > 0 && pch[pimpl->m_u32Position - 1] == '\t')
    {
        pch[--pimpl->m_u32Position] = 0;
    }
}

void COsXmlTask::TaskEnd()
{
    OS_XMLTASK_CHECK_IMPL();
    COsXmlTaskImpl* pimpl = m_posxmltaskimpl;
    if (!pimpl->m_blBegun || pimpl->m_blOpen)
    {
        pimpl->Refuse("xmltask>>> out of order...");
        return;
    }
    if (pimpl->m_u32Level != 0)
    {
        pimpl->Refuse("xmltask>>> depth error...%u, must be 0", pimpl->m_u32Level);
        return;
    }
    // 8 is the length of the closing tag with its line feed, and 1 is for the NUL. Write would
    // refuse this too, but the message here gives the length that was needed.
    if (pimpl->m_u32Position + 8 + 1 > pimpl->m_u32Capacity)
    {
        pimpl->Refuse("buffer overflow...%u", pimpl->m_u32Position + 8);
        return;
    }
    if (pimpl->Write([](auto a_sink) { a_sink("</task>\n"); }))
    {
        pimpl->m_blBegun = false;
        // This has to follow the closing tag, so that the position is the full length. A task with
        // nothing inside has 91 + 8 = 99 characters and gets 99 in its bytes field.
        pimpl->SetField(pimpl->m_lBytes, pimpl->m_u32Position, "bytes");
    }
}

void COsXmlTask::XmlEnd(const char* a_pszName)
{
    OS_XMLTASK_CHECK_IMPL();
    COsXmlTaskImpl* pimpl = m_posxmltaskimpl;
    if (!pimpl->Ready(a_pszName, false))
    {
        return;
    }
    // A begun plain text may be ended with elements still open.
    if (pimpl->m_blOpen && pimpl->m_u32Level == 0)
    {
        pimpl->Refuse("xmltask>>> out of order...");
        return;
    }
    // The end tag is indented by the current level, not by the level the root began with; the two
    // differ when elements are still open.
    if (pimpl->WriteTag(pimpl->m_u32Level, "</", a_pszName))
    {
        // The final NUL counts in the length: stored plain texts carry it.
        ++pimpl->m_u32Position;
        pimpl->m_blBegun = false;
        pimpl->m_blOpen = false;
        pimpl->m_u32Level = 0;
    }
}

void COsXmlTask::UpdateBytes()
{
    OS_XMLTASK_CHECK_IMPL();
    char* pch = m_posxmltaskimpl->TextBuffer();
    if (!pch)
    {
        return;
    }
    // Counts the characters in the buffer instead of using the position, so changes made through
    // the pointer from GetXmlTask are included. The position itself is not adjusted.
    uint64_t u64Length = strnlen(pch, m_posxmltaskimpl->m_u32Capacity);
    m_posxmltaskimpl->SetField(m_posxmltaskimpl->m_lBytes, u64Length, "bytes");
}

EOSSTS COsXmlTask::LoadTask(const char* a_szTask)
{
    OS_XMLTASK_CHECK_IMPL(OS_STS_FAILURE);
    COsXmlTaskImpl* pimpl = m_posxmltaskimpl;
    char* pch = pimpl->GetXmlTaskBuffer();
    if (!pch)
    {
        pimpl->Refuse("GetXmlTaskBuffer failed...");
        return OS_STS_FAILURE;
    }
    // Clearing comes before the checks on the input, so a null or oversized task leaves an empty
    // text and not the previous one. It also makes the calling thread the owner.
    pimpl->Clear();
    if (!a_szTask)
    {
        pimpl->Refuse("xmltask>>> a_szTask is null...");
        return OS_STS_FAILURE;
    }
    size_t sizetLength = strnlen(a_szTask, pimpl->m_u32Capacity);
    // Reaching the capacity means that no NUL was found in time, so the text and its NUL would not
    // fit.
    if (sizetLength >= pimpl->m_u32Capacity)
    {
        pimpl->Refuse("xmltask>>> overflow...");
        return OS_STS_FAILURE;
    }
    // No NUL is copied, because Clear has just filled the buffer with zeros.
    std::memcpy(pch, a_szTask, sizetLength);
    pimpl->m_u32Position = static_cast<uint32_t>(sizetLength);
    auto offsetAfter = [&](const char* a_szOpener) -> int32_t {
        const char* sz = std::strstr(pch, a_szOpener);
        // The result points just behind the opener: "bytes='" at index 6 is 7 long, which gives 13
        // as in a built header. A missing field gives 0 and doesn't make the load fail; only
        // setting it later is refused.
        return sz ? static_cast<int32_t>(sz - pch + std::strlen(a_szOpener)) : 0;
    };
    pimpl->m_lId = offsetAfter("id='");
    pimpl->m_lReply = offsetAfter("reply='");
    pimpl->m_lBytes = offsetAfter("bytes='");
    // The text is not marked as begun, so its header fields can be set but tags and values are
    // refused.
    return OS_STS_SUCCESS;
}

char* COsXmlTask::GetXmlTask()
{
    OS_XMLTASK_CHECK_IMPL(nullptr);
    // In named mode this is the calling thread's own block, so the text is only found by the
    // thread that started it.
    return m_posxmltaskimpl->GetXmlTaskBuffer();
}

uint32_t COsXmlTask::GetLength()
{
    OS_XMLTASK_CHECK_IMPL(0);
    return m_posxmltaskimpl->m_u32Position;
}

bool COsXmlTask::GetError(bool a_blClear)
{
    OS_XMLTASK_CHECK_IMPL(false);
    bool blError = m_posxmltaskimpl->m_blError;
    if (a_blClear)
    {
        m_posxmltaskimpl->m_blError = false;
    }
    return blError;
}
