// Shared libraries held by a file object: load, take an already loaded
// module, look procedures up (plain names and the exported names of template
// and simulation callbacks) and free. COsFile forwards its SharedLibrary*
// members here; the object can also be used on its own.
//
// Names: "osjit" stands for "libosjit.so" (a trailing ".dll" is replaced, a
// name ending in ".so" is kept). A library is loaded only from the program's
// own folder, the services' own module folder or the system folder (and their
// subfolders): a bare name is looked for there in that order, an absolute path
// must lie there, anything else is refused with a log line.
#pragma once

#include "os_types.h"

#include <cstdint>

// Kinds of SharedLibraryLoad: the values of OS_FILEOPEN_CREATE and OS_FILEOPEN_EXISTING.
constexpr int32_t OS_LIBRARYOPEN_LOAD = 1;     // load the library
constexpr int32_t OS_LIBRARYOPEN_EXISTING = 2; // take a module already loaded, never load or unload it

// Flags of SharedLibraryLoad. Bit 0 asks for the library's own folder first
// when its dependencies are resolved; on Linux the library's RUNPATH
// ("$ORIGIN") decides that, so the flag changes nothing here.
constexpr uint32_t OS_LIBRARYFLAGS_ALTEREDSEARCHPATH = 0x1;

// Kinds of SharedLibraryGetProc.
constexpr int32_t OS_LIBRARYPROC_PLAIN = 1;       // the exported name as given
constexpr int32_t OS_LIBRARYPROC_XMLCALLBACK = 2; // "[ns::]Class_Method": static member taking OsXmlCallback*
constexpr int32_t OS_LIBRARYPROC_SIMCALLBACK = 3; // the same taking SimCallback*, or a free function

// The module argument of SharedLibraryGetProc that means "the library this object holds".
inline void* const OS_LIBRARY_HELD = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

class COsFileLibrary
{
public:
    COsFileLibrary() = default;
    ~COsFileLibrary(); // frees the library
    COsFileLibrary(const COsFileLibrary&) = delete;
    COsFileLibrary& operator=(const COsFileLibrary&) = delete;

    // Loads (kind 1, with the services' arguments exported for the library's
    // start) or takes (kind 2) the library; when that fails and an alternate
    // suffix "+xx" is given, the name followed by "xx" is tried once. A
    // library already held is freed first. 0; 1 not loaded, refused, or a
    // suffix without "+"; 3 null name or unknown kind.
    EOSSTS SharedLibraryLoad(const char* a_szLibrary, int32_t a_i32Open, const char* a_szAlternate,
                             uint32_t a_u32Flags);
    // The procedure's address in the module (OS_LIBRARY_HELD: the library held
    // here; OsCfgGetModuleHandle(): the program), or null.
    void* SharedLibraryGetProc(const char* a_szProcedure, void* a_pvModule, int32_t a_i32Kind) const;
    // Releases the library; unloads it only when this object loaded it.
    void SharedLibraryFree();
    bool IsLibraryLoaded() const { return m_pvModule != nullptr; }
    // The module handle held, or null.
    void* GetModule() const { return m_pvModule; }

private:
    EOSSTS LoadNew(const char* a_szLibrary, const char* a_szAlternate, uint32_t a_u32Flags);
    EOSSTS TakeExisting(const char* a_szLibrary, const char* a_szAlternate);
    // Keeps the module (loaded here or not) and logs it: 0.
    EOSSTS Hold(void* a_pvModule, uint32_t a_u32LoadedHere, const char* a_szName);
    // The name followed by the suffix without its "+", tried once; 1 without a suffix.
    EOSSTS TryAlternate(const char* a_szLibrary, int32_t a_i32Open, const char* a_szAlternate);

    void* m_pvModule = nullptr;  // the library, null when none
    uint32_t m_u32LoadedHere = 0; // 1 when this object loaded it and must unload it
};
