// What the desktop helpers need from the machine, behind one replaceable
// back end (tests install one that records what would have been done):
//   - synthetic keys: this platform has no desktop input stream the
//     services may type into (no X server or uinput device is assumed), so
//     the Linux back end sends nothing and answers false;
//   - raw printing: "lp -d <printer> -o raw -t <document>" started from an
//     argument vector (found through PATH), the bytes on its standard input;
//   - sounds: "paplay" or else "aplay" (found through PATH), started
//     detached and reaped by the process-wide reaper.
// Console colours need no back end: they become ANSI codes on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>

enum eosplatprint : int32_t
{
    OS_PLATPRINT_DONE = 0,      // the spooler took every byte
    OS_PLATPRINT_NOSPOOLER = 1, // no spooler program here
    OS_PLATPRINT_FAILED = 2,    // the spooler refused the job (unknown printer, ...)
};

struct OsPlatDesktopBackend
{
    // Presses (down) or releases one key by its virtual-key code; true when
    // the event was sent. May be called from any thread; does not block.
    bool (*pfnKey)(uint32_t a_u32VirtualKey, bool a_blDown);
    // Hands the bytes to the printer as one raw document named a_szDocument;
    // blocks until the spooler has taken or refused them.
    eosplatprint (*pfnPrintRaw)(const char* a_szPrinter, const char* a_szDocument, const void* a_pvData,
                                size_t a_sizetData);
    // Finds a sound player: true with its path in the buffer.
    bool (*pfnSoundPlayer)(char* a_szPlayer, size_t a_sizetPlayer);
    // Starts the player on the file without waiting for it: true when it started.
    bool (*pfnSoundPlay)(const char* a_szPlayer, const char* a_szFile);
};

// The back end in force: the replacement when one is set, else the real one.
const OsPlatDesktopBackend& OsPlatDesktopBackendGet();
// Replaces the back end (a copy is kept); null restores the real one.
void OsPlatDesktopBackendSetForTest(const OsPlatDesktopBackend* a_pbackend);

// True when the descriptor is a terminal.
bool OsPlatIsTerminal(int a_iFd);
