// Desktop helpers: coloured console text, the console prompt, a synthetic
// key with modifiers, raw printing and sounds. The machine side of keys,
// printing and sounds is the desktop back end of the platform layer
// (os_platdesktop.h); colours are kept as the console's 8-bit attributes and
// shown as ANSI codes when standard error is a terminal.
#include "os_cosfile.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platdesktop.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace
{
constexpr char s_chEscape = '\x1b';
// The attribute a console starts with (light grey on black): what the reset code restores.
constexpr uint8_t s_u8Default = 0x07;

// Console state is shared by every COsFile object in the process, so a colour set through one
// object stays in force for text printed through another.
std::once_flag s_onceflagConsole;
std::atomic<uint8_t> s_u8Saved{s_u8Default};
std::atomic<uint8_t> s_u8Current{s_u8Default};

// The player found by the first sound; empty until then and after an unload.
std::mutex s_mutexSound;
// Touched only while s_mutexSound is held; PlaySound works from its own copy once the lock is
// released.
char s_szPlayer[OS_PATH_SIZE];

struct ColourCode
{
    // Stored without the escape character, because ConsolePrint splits the text at escapes and
    // hands over what follows one. Each code is four characters long, the length
    // OsFileConsoleAttribute compares and returns.
    const char* szCode;
    bool blBackground; // sets the background (else the foreground) bits
    // Already in its final position: foreground in the low four bits, background in the high four,
    // so it is merged without shifting.
    uint8_t u8Bits;
};

// Black text is held as the intensity bit alone (0x08), which OsFileConsoleAnsi turns into 90,
// dark grey, and not 30.
const ColourCode s_acolourcode[] = {
    {"[30m", false, 0x08}, {"[31m", false, 0x04}, {"[32m", false, 0x02}, {"[33m", false, 0x06},
    {"[34m", false, 0x01}, {"[35m", false, 0x05}, {"[36m", false, 0x03}, {"[37m", false, 0x07},
    {"[41m", true, 0x40},  {"[42m", true, 0x20},  {"[43m", true, 0x60},  {"[44m", true, 0x10},
    {"[45m", true, 0x50},  {"[46m", true, 0x30},
};

// ANSI colour index of red, green and blue bits (at bit positions 2, 1, 0).
int AnsiIndex(uint8_t a_u8Bits)
{
    // The attribute has red at 4 and blue at 1 while ANSI counts red as 1 and blue as 4, so those
    // two swap and green stays 2. For example 0x06 (red and green) gives 3, yellow.
    return ((a_u8Bits & 0x04) ? 1 : 0) | ((a_u8Bits & 0x02) ? 2 : 0) | ((a_u8Bits & 0x01) ? 4 : 0);
}

void WriteOut(FILE* a_pfile, const char* a_sz, size_t a_sizet)
{
    if (a_sizet)
    {
        fwrite(a_sz, 1, a_sizet, a_pfile);
    }
}

// A key event through the back end, logged when it could not be sent.
bool Key(uint32_t a_u32VirtualKey, bool a_blDown, const char* a_szFailure, int a_iDetail)
{
    if (OsPlatDesktopBackendGet().pfnKey(a_u32VirtualKey, a_blDown))
    {
        return true;
    }
    // A negative detail means there is no number to add to the log line.
    if (a_iDetail >= 0)
    {
        OS_LOG(OS_LOG_ERROR, "%s...%d", a_szFailure, a_iDetail);
    }
    else
    {
        OS_LOG(OS_LOG_ERROR, "%s...", a_szFailure);
    }
    return false;
}
} // namespace

// Returns how many characters of the piece the code takes up, so the caller can skip them, or 0
// for an unknown code, in which case *a_pu8New is left unwritten.
size_t OsFileConsoleAttribute(uint8_t a_u8Current, uint8_t a_u8Saved, const char* a_szPiece, uint8_t* a_pu8New)
{
    if (std::strncmp(a_szPiece, "[1m", 3) == 0)
    {
        *a_pu8New = static_cast<uint8_t>(a_u8Current | 0x08);
        return 3;
    }
    if (std::strncmp(a_szPiece, "[0m", 3) == 0)
    {
        *a_pu8New = a_u8Saved;
        return 3;
    }
    for (const ColourCode& colourcode : s_acolourcode)
    {
        // A colour replaces its whole half of the attribute and keeps the other. From 0x0c, "[44m"
        // gives 0x1c; "[32m" then gives 0x12, so a foreground code also drops the intensity set by
        // an earlier "[1m".
        if (std::strncmp(a_szPiece, colourcode.szCode, 4) == 0)
        {
            *a_pu8New = static_cast<uint8_t>(colourcode.blBackground ? (a_u8Current & 0x0f) | colourcode.u8Bits
                                                                     : (a_u8Current & 0xf0) | colourcode.u8Bits);
            return 4;
        }
    }
    return 0;
}

void OsFileConsoleAnsi(uint8_t a_u8Attribute, uint8_t a_u8Saved, char* a_szOut, size_t a_sizetOut)
{
    // The saved attribute maps to a plain reset, which returns the terminal to its own default
    // colours instead of forcing grey on black.
    if (a_u8Attribute == a_u8Saved)
    {
        SStrCpy(a_szOut, a_sizetOut, "\x1b[0m");
        return;
    }
    // Intensity shows as the bright foreground colours (90-97).
    int iForeground = ((a_u8Attribute & 0x08) ? 90 : 30) + AnsiIndex(a_u8Attribute & 0x07);
    int iBackground = 40 + AnsiIndex(static_cast<uint8_t>((a_u8Attribute >> 4) & 0x07));
    // The leading 0 clears what earlier codes left behind, so the sequence describes the attribute
    // completely. For example 0x1c gives foreground 90 + 1 and background 40 + 4, sent as
    // "0;91;44".
    SStrPrintf(a_szOut, a_sizetOut, "\x1b[0;%d;%dm", iForeground, iBackground);
}

void COsFile::ConsolePrint(const char* a_szText)
{
    if (!m_posfileimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posfileimpl is null...");
        return;
    }
    char szBuffer[8192];
    // A null text prints as empty, and no more than 8191 characters of a longer one are shown.
    SStrNcpy(szBuffer, sizeof(szBuffer), a_szText ? a_szText : "", sizeof(szBuffer) - 1);
    // The console's attributes are taken once per process.
    std::call_once(s_onceflagConsole, []() {
        s_u8Saved = s_u8Default;
        s_u8Current = s_u8Default;
    });
    const bool blTerminal = OsPlatIsTerminal(fileno(stderr));
    const char* pch = szBuffer;
    // Only a piece that directly follows an escape is tested for a code; a literal "[0m" in
    // ordinary text is printed as it stands.
    bool blAfterEscape = false;
    while (*pch)
    {
        if (*pch == s_chEscape)
        {
            pch++;
            blAfterEscape = true;
            continue; // consecutive escapes give no empty pieces
        }
        // Never zero here, since pch is neither at an escape nor at the end, so each pass moves
        // forward.
        size_t sizetPiece = std::strcspn(pch, "\x1b");
        uint8_t u8New = 0;
        size_t sizetCode = blAfterEscape ? OsFileConsoleAttribute(s_u8Current, s_u8Saved, pch, &u8New) : 0;
        if (sizetCode)
        {
            // Tracked even when standard error is not a terminal; there the known codes are just
            // stripped from the output.
            s_u8Current = u8New;
            if (blTerminal)
            {
                char szAnsi[32];
                OsFileConsoleAnsi(u8New, s_u8Saved, szAnsi, sizeof(szAnsi));
                WriteOut(stderr, szAnsi, std::strlen(szAnsi));
            }
        }
        // After an unknown code the length is 0, so its text is printed without the escape.
        WriteOut(stderr, pch + sizetCode, sizetPiece - sizetCode);
        pch += sizetPiece;
        blAfterEscape = false;
    }
    fflush(stderr);
}

char* COsFile::ConsolePrompt(const char* a_szColour, const char* a_szPrompt, char* a_szAnswer, size_t a_sizetAnswer)
{
    if (!m_posfileimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posfileimpl is null...");
        return nullptr;
    }
    // The smallest useful buffer holds one character and the terminator.
    if (!a_szAnswer || a_sizetAnswer < 2)
    {
        return nullptr;
    }
    if (a_szColour && a_szColour[0])
    {
        char szPrompt[64];
        // The colour string brings its own escape; the reset is added before the final space. This
        // form goes to standard error through ConsolePrint, the uncoloured one to standard output.
        SStrPrintf(szPrompt, sizeof(szPrompt), "%s%s%c[0m ", a_szColour, a_szPrompt ? a_szPrompt : "", s_chEscape);
        ConsolePrint(szPrompt);
    }
    else
    {
        fputs(a_szPrompt ? a_szPrompt : "", stdout);
        fflush(stdout);
    }
    // fgets leaves the buffer alone at end of input, so clearing it first gives the caller an
    // empty answer along with the null result.
    std::memset(a_szAnswer, 0, a_sizetAnswer);
    size_t sizetMax = a_sizetAnswer > static_cast<size_t>(INT32_MAX) ? static_cast<size_t>(INT32_MAX) : a_sizetAnswer;
    // A line that fits keeps its newline in the answer.
    return fgets(a_szAnswer, static_cast<int>(sizetMax), stdin);
}

EOSSTS COsFile::PlaySound(const char* a_szSoundName, uint32_t)
{
    if (!m_posfileimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posfileimpl is null...");
        return OS_STS_FAILURE;
    }
    if (!a_szSoundName)
    {
        OS_LOG(OS_LOG_ERROR, "a_szSoundName is NULL...");
        return OS_STS_BADARGUMENT;
    }
    const OsPlatDesktopBackend& backend = OsPlatDesktopBackendGet();
    char szPlayer[OS_PATH_SIZE];
    {
        std::lock_guard<std::mutex> lock(s_mutexSound);
        // A player that is missing now is looked for again at the next sound.
        if (!s_szPlayer[0] && !backend.pfnSoundPlayer(s_szPlayer, sizeof(s_szPlayer)))
        {
            s_szPlayer[0] = 0;
            OS_LOG(OS_LOG_ERROR, "LoadLibrary failed...<%s>", "paplay/aplay");
            return OS_STS_FAILURE;
        }
        // Copied out so that the lock is not held during playback and OsFileSoundUnload can clear
        // the shared path meanwhile.
        SStrCpy(szPlayer, sizeof(szPlayer), s_szPlayer);
    }
    if (!backend.pfnSoundPlay(szPlayer, a_szSoundName))
    {
        OS_LOG(OS_LOG_ERROR, "PlaySound failed...<%s> <%s>", szPlayer, a_szSoundName);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

void OsFileSoundUnload()
{
    std::lock_guard<std::mutex> lock(s_mutexSound);
    s_szPlayer[0] = 0;
}

// Presses the wanted modifiers, then presses and releases F12, then releases the modifiers; a
// failure at any step makes the result a failure.
EOSSTS OsFileSendKey(eosFileKey a_eosFileKey, bool a_blShift, bool a_blCtrl, bool a_blAlt)
{
    if (a_eosFileKey != OS_FILEKEY_F12)
    {
        OS_LOG(OS_LOG_ERROR, "a_eosFileKey is bad...");
        return OS_STS_FAILURE;
    }
    struct Modifier
    {
        bool blWanted;
        uint32_t u32VirtualKey;
        const char* szDown;
        const char* szUp;
        // Records what was really sent down, so the last loop releases only those keys.
        bool blPressed;
    };
    Modifier amodifier[] = {
        {a_blShift, 16, "SendInput(Shift key) failed", "Key up(Shift key) failed", false},
        {a_blCtrl, 17, "SendInput(Ctrl key) failed", "Key up(Ctrl key) failed", false},
        {a_blAlt, 18, "SendInput(Menu key) failed", "Key up(Menu key) failed", false},
    };
    bool blDone = true;
    for (Modifier& modifier : amodifier)
    {
        // After the first failed press no further modifier is pressed.
        if (modifier.blWanted && blDone)
        {
            modifier.blPressed = Key(modifier.u32VirtualKey, true, modifier.szDown, -1);
            blDone = modifier.blPressed;
        }
    }
    constexpr uint32_t u32F12 = 122;
    // The release is sent only if the press succeeded.
    if (blDone && (blDone = Key(u32F12, true, "SendInput(input key) failed", 1)))
    {
        blDone = Key(u32F12, false, "Key up(input key) failed", 1);
    }
    // Every modifier pressed is released, also after a failure: none stays held.
    for (const Modifier& modifier : amodifier)
    {
        // A failed release does not stop the loop; the remaining modifiers still get theirs.
        if (modifier.blPressed && !Key(modifier.u32VirtualKey, false, modifier.szUp, -1))
        {
            blDone = false;
        }
    }
    return blDone ? OS_STS_SUCCESS : OS_STS_FAILURE;
}

EOSSTS OsFilePrintRaw(const char* a_szPrinter, const void* a_pvData, uint32_t a_u32Bytes)
{
    // Null data is accepted only with a length of zero.
    if (!a_szPrinter || !a_szPrinter[0] || (!a_pvData && a_u32Bytes))
    {
        OS_LOG(OS_LOG_ERROR, "OpenPrinter failed...<%s>", a_szPrinter ? a_szPrinter : "(null)");
        return OS_STS_FAILURE;
    }
    switch (OsPlatDesktopBackendGet().pfnPrintRaw(a_szPrinter, "My Document", a_pvData, a_u32Bytes))
    {
        case OS_PLATPRINT_DONE: return OS_STS_SUCCESS;
        case OS_PLATPRINT_NOSPOOLER:
            OS_LOG(OS_LOG_ERROR, "LoadLibrary failed...<%s>", "lp");
            return OS_STS_FAILURE;
        // Leaves the switch for the shared log line and failure below.
        case OS_PLATPRINT_FAILED: break;
    }
    OS_LOG(OS_LOG_ERROR, "WritePrinter failed...<%s>", a_szPrinter);
    return OS_STS_FAILURE;
}
