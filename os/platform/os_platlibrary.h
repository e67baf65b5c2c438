// Loading shared libraries. Only trusted folders are searched: a library
// runs its code inside the process, and the shared data folders are writable
// by every user, so a library is taken only from the program's own folder,
// the folder of the services' own module or the system folder.
#pragma once

#include <cstddef>
#include <string>

// The library file a name stands for: a bare name is mapped ("osjit" ->
// "libosjit.so", "x.dll" -> "libx.so", "libx.so" kept) and looked for in the
// trusted folders in order; an absolute path is taken as it is. In both cases
// the file's real path must lie inside a trusted folder. False (with the
// reason in a_pstrWhy) when nothing fits.
bool OsPlatLibraryResolve(const char* a_szName, const char* a_szOwnModuleFolder, std::string* a_pstrPath,
                          std::string* a_pstrWhy);

// The file name a bare library name maps to.
std::string OsPlatLibraryFileName(const char* a_szName);

// Loads the library file (immediate binding, local symbols): the handle, or
// null with the loader's reason in a_pstrWhy.
void* OsPlatLibraryLoad(const char* a_szPath, std::string* a_pstrWhy);

// A module already in the process, by path or by file name (mapped as above
// or exact), with one more reference taken; null when none is loaded.
void* OsPlatLibraryFindLoaded(const char* a_szName);

// Drops one reference (a module loaded by others stays loaded).
void OsPlatLibraryRelease(void* a_pvModule);

// The address of an exported symbol in the module, or null.
void* OsPlatLibrarySymbol(void* a_pvModule, const char* a_szSymbol);
