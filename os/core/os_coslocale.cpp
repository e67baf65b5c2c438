// COsLocale: the current user-interface language chosen from the language
// table, the registration of the languages a product supports, and the
// helpers beside them (measurement system, ";" token lists).
//
// The table rows are immutable; their registration states are process-wide
// atomics kept apart from the rows, and each row's <languageinfo> text is
// built once, so readers never see a text or a state half written.
#include "os_coslocale.h"

#include "os_coscfg.h"
#include "os_coslocaleimpl.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platidentity.h"
#include "os_platlocale.h"

#include <strings.h>

#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

// Turns names, TWAIN codes and the platform's locale into rows of one language table; the row
// number is the handle the lookups share. RegisterLanguage marks rows in the state array, and
// ResolveLanguage and the Check and Get lookups read those marks to decide which row may serve a
// request. The SetLanguage variants find a row and end in SetLanguageRow, which stores the usable
// one as current; queries without an explicit language then read it. A product registers its
// languages before setting one, since the states are consulted only at the moment of the call.
COsLocale* g_poslocale = nullptr;

namespace
{
constexpr int32_t LAST_ROW = OS_LANGUAGE_END - 1; // 130, the last row of a language

// One slot per table row, 0 to 131, so the end row has a slot too and ResolveLanguage may read the
// state of any row its loop admits.
std::array<std::atomic<int32_t>, OS_LANGUAGE_END + 1> s_ai32State{};

int32_t State(int32_t a_i32Row)
{
    return s_ai32State[static_cast<size_t>(a_i32Row)].load();
}

void SetState(int32_t a_i32Row, int32_t a_i32State)
{
    s_ai32State[static_cast<size_t>(a_i32Row)].store(a_i32State);
}

// The end row is recognised by its neutral field, not by its position. Each table scan stops on
// this test, so a row added to the table must not carry OS_LANGUAGE_END as its neutral.
bool IsEnd(int32_t a_i32Row)
{
    return s_oslanguagelookup[a_i32Row].i32Neutral == OS_LANGUAGE_END;
}

// Row of a short name (or folder name) from the given row on; -1 when not found.
int32_t FindRow(const char* a_szName, int32_t a_i32From, bool a_blFolder)
{
    for (int32_t i32Row = a_i32From; !IsEnd(i32Row); ++i32Row)
    {
        const OsLanguageLookup& row = s_oslanguagelookup[i32Row];
        if (strcasecmp(a_blFolder ? row.szFolder : row.szShortName, a_szName) == 0)
        {
            return i32Row;
        }
    }
    return -1;
}

// First row with a language identifier whose tag starts with the given
// characters (the whole tag when they are all of it); -1 when none has.
int32_t FindIsoRow(const char* a_szTag, size_t a_sizetTag)
{
    for (int32_t i32Row = 1; !IsEnd(i32Row); ++i32Row)
    {
        const OsLanguageLookup& row = s_oslanguagelookup[i32Row];
        if (row.lLanguageId && strncasecmp(row.szIso, a_szTag, a_sizetTag) == 0 &&
            (a_szTag[a_sizetTag - 1] == '-' || !row.szIso[a_sizetTag]))
        {
            return i32Row;
        }
    }
    return -1;
}

// The checks of a registration: false when the row lacks what the flags require.
bool CodePageDeclined(int32_t a_i32Row, uint32_t a_u32Flags)
{
    return (a_u32Flags & OS_LANGUAGEFLAG_NEEDCODEPAGE) &&
           s_oslanguagelookup[a_i32Row].uiCodePage == OS_LANGUAGE_NOCODEPAGE;
}

// Applies only when the caller registers by folder name: a row with a blank folder cannot be
// offered under one.
bool FolderDeclined(int32_t a_i32Row, uint32_t a_u32Flags)
{
    return (a_u32Flags & OS_LANGUAGEFLAG_FOLDERNAME) && !s_oslanguagelookup[a_i32Row].szFolder[0];
}

// The first call formats the texts of the whole table, end row included. The strings are not
// changed afterwards, so the returned reference, and a c_str() taken from it, stays valid while
// the program runs.
const std::string& LanguageInfoText(int32_t a_i32Row)
{
    static std::array<std::string, OS_LANGUAGE_END + 1> s_astrInfo;
    static std::once_flag s_onceflag;
    // Threads that arrive during the first build wait here until it is complete, so none of them
    // reads a string that is still being assigned.
    std::call_once(s_onceflag, [] {
        for (size_t sizet = 0; sizet < s_astrInfo.size(); ++sizet)
        {
            const OsLanguageLookup& row = s_oslanguagelookup[sizet];
            char szInfo[512];
            SStrPrintf(szInfo, sizeof(szInfo),
                       "\t\t<languageinfo>\n\t\t\t<language>%s</language>\n\t\t\t<languagefolder><![CDATA[%s]]>"
                       "</languagefolder>\n\t\t\t<languageiso>%s</languageiso>\n\t\t\t<languagertl>%s</languagertl>"
                       "\n\t\t</languageinfo>\n",
                       row.szShortName, row.szFolder, row.szIso, row.u8Rtl ? "true" : "false");
            s_astrInfo[sizet] = szInfo;
        }
    });
    return s_astrInfo[static_cast<size_t>(a_i32Row)];
}
} // namespace

// Looks for the exact identifier first and only then for the same primary language, so an exact
// row wins even when a relative stands earlier in the table. Both passes start at row 1 and the
// fallback is US English, so a caller gets a usable row for an unknown identifier too.
int32_t OsLocaleMatchLanguageId(uint32_t a_u32LanguageId)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "Pass #1...primary and sublanguage, look for 0x%x", a_u32LanguageId);
    for (int32_t i32Row = 1; !IsEnd(i32Row); ++i32Row)
    {
        const OsLanguageLookup& row = s_oslanguagelookup[i32Row];
        OS_LOG_DBG(OS_LOG_DEBUG, "s_oslanguagelookup[%d]: lLanguageId=0x%x uiCodePage=%d", i32Row,
                   static_cast<unsigned>(row.lLanguageId), static_cast<int>(row.uiCodePage));
        if (static_cast<uint32_t>(row.lLanguageId) == a_u32LanguageId)
        {
            return i32Row;
        }
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "Pass #2...primary only, look for: 0x%x", a_u32LanguageId & 0x3FF);
    for (int32_t i32Row = 1; !IsEnd(i32Row); ++i32Row)
    {
        const OsLanguageLookup& row = s_oslanguagelookup[i32Row];
        OS_LOG_DBG(OS_LOG_DEBUG, "s_oslanguagelookup[%d]: lLanguageId=0x%x uiCodePage=%d", i32Row,
                   static_cast<unsigned>(row.lLanguageId), static_cast<int>(row.uiCodePage));
        // The low 10 bits of a Windows language identifier hold the primary language. 0x1407 and
        // 0x0407 both reduce to 0x007, so a German variant without its own row gets the first
        // German row.
        if ((static_cast<uint32_t>(row.lLanguageId) & 0x3FF) == (a_u32LanguageId & 0x3FF))
        {
            return i32Row;
        }
    }
    return OS_LANGUAGE_EN_USA;
}

// Rewrites the POSIX name as a language tag and looks that up in the table. Null, a name without
// "_" such as "C" or "POSIX", and a language with no row all give 0x0409.
uint32_t OsLocaleIdFromPosixName(const char* a_szLocale)
{
    constexpr uint32_t ENGLISH_US = 0x0409;
    if (!a_szLocale)
    {
        return ENGLISH_US;
    }
    // "en_GB.UTF-8@euro" -> "en-GB"; "sr_RS@latin" -> "sr-Latn-RS".
    std::string strName(a_szLocale);
    std::string strModifier;
    // The modifier is cut off before the codeset because it stands last in the name.
    // "en_GB.UTF-8@euro" becomes "en_GB.UTF-8", then "en_GB".
    size_t sizetAt = strName.find('@');
    if (sizetAt != std::string::npos)
    {
        strModifier = strName.substr(sizetAt + 1);
        strName.resize(sizetAt);
    }
    sizetAt = strName.find('.');
    if (sizetAt != std::string::npos)
    {
        strName.resize(sizetAt);
    }
    sizetAt = strName.find('_');
    if (strName.empty() || sizetAt == std::string::npos)
    {
        return ENGLISH_US;
    }
    // The trailing "-" stays on purpose: it joins the country below and also makes this string a
    // prefix search for FindIsoRow.
    std::string strLanguage = strName.substr(0, sizetAt) + "-";
    if (strcasecmp(strModifier.c_str(), "latin") == 0)
    {
        strLanguage += "Latn-";
    }
    else if (strName.compare(0, sizetAt, "sr") == 0)
    {
        strLanguage += "Cyrl-";
    }
    std::string strTag = strLanguage + strName.substr(sizetAt + 1);
    int32_t i32Row = FindIsoRow(strTag.c_str(), strTag.size());
    if (i32Row < 0)
    {
        // A country without a row of its own takes the first row of its
        // language (and script): "ru-UA" is Russian, "sr-Latn-XK" Serbian
        // Latin. The whole identifier is returned, not the primary language
        // alone, which Serbian shares with Croatian.
        i32Row = FindIsoRow(strLanguage.c_str(), strLanguage.size());
    }
    return i32Row < 0 ? ENGLISH_US : static_cast<uint32_t>(s_oslanguagelookup[i32Row].lLanguageId);
}

// The allocation may fail and leave a null pointer instead of throwing. The methods allow for it:
// GetCurrentRow answers US English, SetLanguageRow refuses, and GetCurrentLanguage works without
// its cache.
COsLocale::COsLocale() : m_poslocaleimpl(new (std::nothrow) COsLocaleImpl)
{
}

COsLocale::~COsLocale()
{
    delete m_poslocaleimpl;
    m_poslocaleimpl = nullptr;
}

// The row behind each query that is given no language. It is used directly as a table index, so
// only checked rows may be stored in m_i32Current; SetLanguageRow sees to that.
int32_t COsLocale::GetCurrentRow() const
{
    return m_poslocaleimpl ? m_poslocaleimpl->m_i32Current.load() : OS_LANGUAGE_EN_USA;
}

uint32_t COsLocale::GetCodePage() const
{
    return s_oslanguagelookup[GetCurrentRow()].uiCodePage;
}

// Marks one language as registered and, if asked, the sublanguages below it as included. The name
// is a folder name or a short name depending on OS_LANGUAGEFLAG_FOLDERNAME. A row declined for its
// code page or folder still returns success, so a caller working through a list need not treat it
// as an error.
EOSSTS COsLocale::RegisterLanguage(const char* a_szName, uint32_t a_u32Flags, uint8_t a_u8Reset)
{
    bool blFolder = (a_u32Flags & OS_LANGUAGEFLAG_FOLDERNAME) != 0;
    int32_t i32Row = a_szName ? FindRow(a_szName, 0, blFolder) : -1;
    if (i32Row < 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "RegisterLanguage not found (%s)...", a_szName ? a_szName : "(null)");
        return OS_STS_BADARGUMENT;
    }
    if (i32Row > OS_LANGUAGE_END)
    {
        OS_LOG(OS_LOG_ERROR, "RegisterLanguage bad arg (%d)...", i32Row);
        return OS_STS_BADARGUMENT;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "RegisterLanguage: %d %d", i32Row, a_u8Reset);
    // The reset runs after the name was found but before the code page and folder checks. An
    // unknown name therefore leaves the earlier registrations alone, while a declined language
    // still clears them.
    if (a_u8Reset)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "RegisterLanguage: initialize all languages to not supported");
        for (int32_t i32 = 0; !IsEnd(i32); ++i32)
        {
            SetState(i32, OS_LANGUAGESTATE_NOTSUPPORTED);
        }
        // The loop above has just cleared this row as well, so it must be set again after it.
        SetState(OS_LANGUAGE_AUTO, OS_LANGUAGESTATE_INCLUDED);
    }
    if (CodePageDeclined(i32Row, a_u32Flags))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "RegisterLanguage: not a valid code page");
        return OS_STS_SUCCESS;
    }
    if (FolderDeclined(i32Row, a_u32Flags))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "RegisterLanguage: documentation name is blank");
        return OS_STS_SUCCESS;
    }
    SetState(i32Row, OS_LANGUAGESTATE_REGISTERED);
    if (!(a_u32Flags & OS_LANGUAGEFLAG_SUBLANGUAGES))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "RegisterLanguage: caller doesn't want sublangs");
        return OS_STS_SUCCESS;
    }
    // A neutral row names itself as its neutral. Any other row is already a sublanguage and has
    // nothing below it to include.
    if (s_oslanguagelookup[i32Row].i32Neutral != i32Row)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "RegisterLanguage: at sublangs, so we are done");
        return OS_STS_SUCCESS;
    }
    // Relies on the table order: sublanguages follow their neutral row without a gap, and the
    // first row with another neutral ends the group.
    for (int32_t i32Sub = i32Row + 1; !IsEnd(i32Sub) && s_oslanguagelookup[i32Sub].i32Neutral == i32Row; ++i32Sub)
    {
        // A sublanguage registered by its own call keeps that state. Lowering it to included would
        // make CheckLanguageAndNeutral stop accepting it.
        if (State(i32Sub) == OS_LANGUAGESTATE_REGISTERED)
        {
            continue;
        }
        if (CodePageDeclined(i32Sub, a_u32Flags))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "RegisterLanguage: sublang %d's code page is not valid", i32Sub);
            continue;
        }
        if (FolderDeclined(i32Sub, a_u32Flags))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "RegisterLanguage: sublang %d's documentation name is blank", i32Sub);
            continue;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "RegisterLanguage: include sublang at %d (%s)", i32Sub,
                   s_oslanguagelookup[i32Sub].szShortName);
        SetState(i32Sub, OS_LANGUAGESTATE_INCLUDED);
    }
    return OS_STS_SUCCESS;
}

// Steps through the supported rows: the search begins after the given row, so a caller starts with
// 0 and passes back each answer until 0 returns. Included and registered rows both count. Because
// 0 means the end, row 0 itself is never reported.
int32_t COsLocale::GetRegisteredLanguage(int32_t a_i32Row)
{
    if (a_i32Row < 0 || a_i32Row > LAST_ROW)
    {
        OS_LOG(OS_LOG_ERROR, "GetRegisteredLanguage bad arg (%d)...", a_i32Row);
        return 0;
    }
    for (int32_t i32Row = a_i32Row + 1; !IsEnd(i32Row); ++i32Row)
    {
        int32_t i32State = State(i32Row);
        if (i32State == OS_LANGUAGESTATE_INCLUDED || i32State == OS_LANGUAGESTATE_REGISTERED)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "GetRegisteredLanguage supported language %d", i32Row);
            return i32Row;
        }
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "GetRegisteredLanguage no more supported languages (%d)...", a_i32Row);
    return 0;
}

// Finds the row by short name and leaves the decision to the overload that takes a row. An unknown
// or null name gives 0 and does not touch the out pointer.
int32_t COsLocale::CheckLanguageAndNeutral(const char* a_szShortName, uint8_t a_u8AllowNeutral,
                                           const char** a_pszOut)
{
    int32_t i32Row = a_szShortName ? FindRow(a_szShortName, 0, false) : -1;
    if (i32Row < 0)
    {
        OS_LOG(OS_LOG_ERROR, "CheckLanguageAndNeutral not found (%s)...", a_szShortName ? a_szShortName : "(null)");
        return 0;
    }
    return CheckLanguageAndNeutral(i32Row, a_u8AllowNeutral, a_pszOut);
}

// Accepts only registered rows; an included sublanguage can at most answer with its neutral, and
// only when the caller allows that. It looks one level up and no further. On a 0 result the
// caller's text pointer keeps its old value.
int32_t COsLocale::CheckLanguageAndNeutral(int32_t a_i32Row, uint8_t a_u8AllowNeutral, const char** a_pszOut)
{
    // The out pointer is optional: null means the caller wants only the row.
    // A given one must already point at a text, which the answer replaces;
    // one that points at null is refused like a bad row.
    if (a_i32Row < 0 || a_i32Row > LAST_ROW || (a_pszOut && !*a_pszOut))
    {
        OS_LOG(OS_LOG_ERROR, "CheckLanguageAndNeutral bad arg (%d)...", a_i32Row);
        return 0;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "CheckLanguageAndNeutral: %d %d", a_i32Row, a_pszOut ? 1 : 0);
    if (State(a_i32Row) == OS_LANGUAGESTATE_REGISTERED)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "CheckLanguageAndNeutral: given language is supported");
        if (a_pszOut)
        {
            *a_pszOut = s_oslanguagelookup[a_i32Row].szShortName;
        }
        return a_i32Row;
    }
    if (!a_u8AllowNeutral)
    {
        return 0;
    }
    // The neutral comes from the table and is about to index both the state array and the table,
    // so it is range-checked like an argument.
    int32_t i32Neutral = s_oslanguagelookup[a_i32Row].i32Neutral;
    if (i32Neutral < 0 || i32Neutral > LAST_ROW)
    {
        OS_LOG(OS_LOG_ERROR, "CheckLanguageAndNeutral bad arg (%d)...", i32Neutral);
        return 0;
    }
    if (i32Neutral == a_i32Row)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "CheckLanguageAndNeutral: at neutral and it is not supported");
        return 0;
    }
    if (State(i32Neutral) == OS_LANGUAGESTATE_REGISTERED)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "CheckLanguageAndNeutral: neutral is supported (%d)", i32Neutral);
        if (a_pszOut)
        {
            *a_pszOut = s_oslanguagelookup[i32Neutral].szShortName;
        }
        return i32Neutral;
    }
    return 0;
}

// Returns the row that can serve the given one, or 0. Untouched rows count as usable, so without
// any registration the whole table is available. With walk-up, an unsupported row hands over to
// its neutral; without it, only the row itself is tested.
int32_t COsLocale::ResolveLanguage(int32_t a_i32Row, uint8_t a_u8WalkUp)
{
    int32_t i32Row = a_i32Row;
    while (i32Row >= 0 && i32Row <= OS_LANGUAGE_END)
    {
        switch (State(i32Row))
        {
            case OS_LANGUAGESTATE_UNTOUCHED:
            case OS_LANGUAGESTATE_INCLUDED:
            case OS_LANGUAGESTATE_REGISTERED: return i32Row;
            case OS_LANGUAGESTATE_NOTSUPPORTED:
            {
                int32_t i32Neutral = s_oslanguagelookup[i32Row].i32Neutral;
                // A neutral row points at itself, so this test is also what ends the climb;
                // without it an unsupported neutral would loop forever.
                if (!a_u8WalkUp || i32Neutral == i32Row)
                {
                    return 0;
                }
                i32Row = i32Neutral;
                // Leaves only the switch; the while loop then checks the range and state of the
                // neutral row.
                break;
            }
            default: OS_LOG(OS_LOG_WARNING, "SetLanguage invalid language state..."); return 0;
        }
    }
    OS_LOG(OS_LOG_WARNING, "SetLanguage overflow...");
    return 0;
}

namespace
{
// The common end of the SetLanguage operations, from the "already" check on.
EOSSTS SetLanguageRow(COsLocale* a_poslocale, int32_t a_i32Row)
{
    COsLocaleImpl* pimpl = a_poslocale->m_poslocaleimpl;
    if (!pimpl)
    {
        return OS_STS_BADARGUMENT;
    }
    if (a_i32Row < 0 || a_i32Row > LAST_ROW)
    {
        OS_LOG(OS_LOG_ERROR, "SetLanguage bad arg...");
        return OS_STS_BADARGUMENT;
    }
    // The flag is needed because m_i32Current can be read before any language was set; an equal
    // row alone does not prove that a choice was made. The stored row is the resolved one, so a
    // request that fell back to another row is resolved again on each call.
    if (pimpl->m_blLanguageSet.load() && pimpl->m_i32Current.load() == a_i32Row)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "SetLanguage already %d", a_i32Row);
        return OS_STS_SUCCESS;
    }
    int32_t i32Row = a_i32Row;
    // These two rows stand for no particular language, so the platform's language takes their
    // place before the states are checked.
    if (i32Row == OS_LANGUAGE_NONE || i32Row == OS_LANGUAGE_AUTO)
    {
        i32Row = a_poslocale->GetCurrentLanguage();
    }
    int32_t i32Usable = a_poslocale->ResolveLanguage(i32Row, 1);
    if (!i32Usable)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "SetLanguage: not supported, so use English");
        // Taken without looking at its registration state, so there is a current language even
        // when nothing suitable is registered.
        i32Usable = OS_LANGUAGE_EN_USA;
    }
    // The row is stored before the flag, so a thread that sees the flag set also finds a chosen
    // row.
    pimpl->m_i32Current.store(i32Usable);
    pimpl->m_blLanguageSet.store(true);
    return OS_STS_SUCCESS;
}
} // namespace

// Searches from row 1, so the name of row 0 is reported as not found. An unknown name gives
// OS_STS_FAILURE and leaves the current language as it was.
EOSSTS COsLocale::SetLanguage(const char* a_szShortName)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "SetLanguage(%s)", a_szShortName ? a_szShortName : "(null)");
    int32_t i32Row = a_szShortName ? FindRow(a_szShortName, 1, false) : -1;
    if (i32Row < 0)
    {
        OS_LOG(OS_LOG_ERROR, "SetLanguage could not find language %s", a_szShortName ? a_szShortName : "(null)");
        return OS_STS_FAILURE;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "eoslanguage = %d", i32Row);
    return SetLanguageRow(this, i32Row);
}

// Takes the first row that carries the TWAIN code, so where rows share a code their order in the
// table decides.
EOSSTS COsLocale::SetLanguageFromTwain(uint16_t a_u16Twain)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "SetLanguageFromTwain(%d)", a_u16Twain);
    int32_t i32Row = 1;
    while (!IsEnd(i32Row) && s_oslanguagelookup[i32Row].u16Twain != a_u16Twain)
    {
        ++i32Row;
    }
    if (IsEnd(i32Row))
    {
        OS_LOG(OS_LOG_ERROR, "SetLanguageFromTwain could not find TWAIN language %d", a_u16Twain);
        return OS_STS_FAILURE;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "eoslanguage = %d", i32Row);
    return SetLanguageRow(this, i32Row);
}

EOSSTS COsLocale::SetLanguageIndex(int32_t a_i32Row)
{
    return SetLanguageRow(this, a_i32Row);
}

// Reports the platform's language, not the one chosen with SetLanguage. The answer is kept after
// the first call, so a later change of the platform locale goes unnoticed by this object.
int32_t COsLocale::GetCurrentLanguage()
{
    if (m_poslocaleimpl)
    {
        int32_t i32Cached = m_poslocaleimpl->m_i32System.load();
        // Zero means not determined yet. It is free for that because OsLocaleMatchLanguageId
        // searches from row 1.
        if (i32Cached)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "GetCurrentLanguage: already set to %d", i32Cached);
            return i32Cached;
        }
    }
    // Before version code 10 the user's default language decides, later the
    // user-interface language; both come from the POSIX locale here.
    uint32_t u32LanguageId = OsLocaleIdFromPosixName(OsPlatLocaleName().c_str());
    if (OsPlatIdentityGet().u32VersionCode >= 10)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "GetUserDefaultUILanguage=0x%x", u32LanguageId);
    }
    int32_t i32Row = OsLocaleMatchLanguageId(u32LanguageId);
    if (m_poslocaleimpl)
    {
        m_poslocaleimpl->m_i32System.store(i32Row);
    }
    return i32Row;
}

// Returns the table row, not the identifier stored in it; GetLanguageLangId gives that one. Null
// asks for the current row.
int32_t COsLocale::GetLanguageId(const char* a_szShortName)
{
    if (!a_szShortName)
    {
        return GetCurrentRow();
    }
    int32_t i32Row = FindRow(a_szShortName, 0, false);
    if (i32Row < 0)
    {
        OS_LOG(OS_LOG_ERROR, "GetLanguageId: not found (%s)...", a_szShortName);
        return 0;
    }
    return i32Row;
}

// The two ways of asking treat a zero identifier differently: for the current language it is a
// failure, for a named language it is delivered with success. The out pointer may be null when
// only the result matters.
EOSSTS COsLocale::GetLanguageLangId(const char* a_szShortName, int32_t* a_plLanguageId)
{
    int32_t i32Row = a_szShortName ? FindRow(a_szShortName, 0, false) : GetCurrentRow();
    if (i32Row < 0 || (!a_szShortName && s_oslanguagelookup[i32Row].lLanguageId == 0))
    {
        return OS_STS_FAILURE;
    }
    if (a_plLanguageId)
    {
        *a_plLanguageId = s_oslanguagelookup[i32Row].lLanguageId;
    }
    return OS_STS_SUCCESS;
}

// Finds the short name to use for a row, with 0 meaning the current one. Unlike ResolveLanguage it
// does not stop at an included row but climbs to the neutral, so a sublanguage that was merely
// included gets its neutral's name. When the climb finds nothing, the answer is "en_usa".
const char* COsLocale::GetLanguageLexicon(int32_t a_i32Row)
{
    int32_t i32Row = a_i32Row ? a_i32Row : GetCurrentRow();
    if (i32Row < 0 || i32Row > LAST_ROW)
    {
        OS_LOG(OS_LOG_ERROR, "SetLanguage out of range...");
        return "en_usa";
    }
    for (;;)
    {
        int32_t i32State = State(i32Row);
        if (i32State == OS_LANGUAGESTATE_UNTOUCHED || i32State == OS_LANGUAGESTATE_REGISTERED)
        {
            return s_oslanguagelookup[i32Row].szShortName;
        }
        int32_t i32Neutral = s_oslanguagelookup[i32Row].i32Neutral;
        if (i32Neutral < 0 || i32Neutral > LAST_ROW)
        {
            OS_LOG(OS_LOG_ERROR, "SetLanguage out of range...");
            return "en_usa";
        }
        // The top of the group was reached without a usable state; continuing would test the same
        // row forever.
        if (i32Neutral == i32Row)
        {
            OS_LOG(OS_LOG_WARNING, "GetLanguageLexicon: language not supported %d", i32Row);
            return "en_usa";
        }
        i32Row = i32Neutral;
    }
}

// Gives the name of the current row as it is, without the climb that GetLanguageLexicon makes for
// included rows.
const char* COsLocale::GetCurrentLexicon()
{
    return s_oslanguagelookup[GetCurrentRow()].szShortName;
}

// An unknown name counts as left-to-right. Null asks for the current language.
uint8_t COsLocale::GetLanguageRtl(const char* a_szShortName)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "GetLanguageRtl(%s)", a_szShortName ? a_szShortName : "null");
    if (!a_szShortName)
    {
        uint8_t u8Rtl = s_oslanguagelookup[GetCurrentRow()].u8Rtl;
        OS_LOG_DBG(OS_LOG_DEBUG, "rtl = %d", u8Rtl);
        return u8Rtl;
    }
    int32_t i32Row = FindRow(a_szShortName, 1, false);
    if (i32Row < 0)
    {
        OS_LOG(OS_LOG_WARNING, "GetLanguageRtl: language not found %s", a_szShortName);
        return 0;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "eoslanguage = %d, rtl = %d", i32Row, s_oslanguagelookup[i32Row].u8Rtl);
    return s_oslanguagelookup[i32Row].u8Rtl;
}

// Numbers the substitutes for the current language: the neutral, then usable siblings if the mode
// is not 0, then US English in mode 2. Suppose row 41 is current, its neutral is 40, 42 is
// unsupported and 43 usable. Then 1 gives 40, 2 gives 43, and 3 gives US English in mode 2 but 0
// in mode 1.
int32_t COsLocale::GetAlternateLanguage(int32_t a_i32N, int32_t a_i32Mode)
{
    int32_t i32Current = GetCurrentRow();
    if (a_i32N == 0)
    {
        return i32Current;
    }
    int32_t i32Neutral = s_oslanguagelookup[i32Current].i32Neutral;
    int32_t i32N = 0;
    // The counter moves only when the current row is not itself the neutral; otherwise number 1
    // goes to the first usable sibling. The neutral uses up its number even if ResolveLanguage
    // answers 0 for it.
    if (i32Neutral != i32Current && ++i32N == a_i32N)
    {
        return ResolveLanguage(i32Neutral, 1);
    }
    if (a_i32Mode == 0)
    {
        return 0;
    }
    for (int32_t i32Sub = i32Neutral + 1; !IsEnd(i32Sub) && s_oslanguagelookup[i32Sub].i32Neutral == i32Neutral;
         ++i32Sub)
    {
        // Siblings are tested without walk-up; with it, an unsupported sibling would resolve to
        // the neutral that has been counted already. Skipped rows use no number.
        if (i32Sub == i32Current || !ResolveLanguage(i32Sub, 0))
        {
            continue;
        }
        if (++i32N == a_i32N)
        {
            return i32Sub;
        }
    }
    // Left out when the group's neutral is US English, which the steps above have already covered.
    if (a_i32Mode == 2 && i32Neutral != OS_LANGUAGE_EN_USA && ++i32N == a_i32N)
    {
        return OS_LANGUAGE_EN_USA;
    }
    return 0;
}

// Null means there is no alternate with that number, so a caller must test the pointer before
// using it.
const char* COsLocale::GetAlternateFolder(int32_t a_i32N, int32_t a_i32Mode)
{
    int32_t i32Row = GetAlternateLanguage(a_i32N, a_i32Mode);
    return i32Row ? s_oslanguagelookup[i32Row].szFolder : nullptr;
}

const char* COsLocale::GetAlternateLexicon(int32_t a_i32N, int32_t a_i32Mode)
{
    int32_t i32Row = GetAlternateLanguage(a_i32N, a_i32Mode);
    return i32Row ? s_oslanguagelookup[i32Row].szShortName : nullptr;
}

const char* COsLocale::GetLanguageInfo()
{
    return LanguageInfoText(GetCurrentRow()).c_str();
}

// The result is always 1 or 2. A configured 1 or 2 wins over the platform; any other configured
// value, or no configuration object, leaves the decision to the platform, and an unexpected
// platform answer ends as 2.
int32_t OsLocaleGetMeasurement()
{
    long lForce = g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, 180) : 0;
    if (lForce == 1 || lForce == 2)
    {
        return static_cast<int32_t>(lForce);
    }
    int iMeasurement = OsPlatLocaleMeasurement();
    if (iMeasurement == 1 || iMeasurement == 2)
    {
        return iMeasurement;
    }
    OS_LOG(OS_LOG_ERROR, "GetLocaleInfo failed...%d", iMeasurement);
    return 2;
}

// True when the text begins with one of the entries, ignoring case; the entry need not be the
// whole text. With the list "ab;;cd" and the text "CDE", "ab" differs, the empty entry is passed
// over, and "cd" matches the first two characters.
bool OsTokenListMatch(const char* a_szList, const char* a_szText)
{
    if (!a_szList || !a_szText)
    {
        return false;
    }
    const char* szEntry = a_szList;
    while (*szEntry)
    {
        const char* szEnd = std::strchr(szEntry, ';');
        size_t sizetEntry = szEnd ? static_cast<size_t>(szEnd - szEntry) : std::strlen(szEntry);
        // The length test matters: comparing zero characters counts as equal, so an empty entry
        // from ";;" would match every text.
        if (sizetEntry && strncasecmp(a_szText, szEntry, sizetEntry) == 0)
        {
            return true;
        }
        if (!szEnd)
        {
            break;
        }
        szEntry = szEnd + 1;
    }
    return false;
}
