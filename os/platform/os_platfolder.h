// Known folders and the module path. Windows names a handful of well-known
// folders; the services ask for them by kind and the platform layer answers
// with one fixed Linux mapping (documented in the README):
//
//   common application data  $TQV_APPDATADIR, else /var/lib
//   common desktop           <common application data>/Desktop
//   system folder            /usr/lib (root-owned; never inside the open root)
//   Windows folder           /usr/share
//   LocalLow                 $XDG_DATA_HOME, else $HOME/.local/share
//   internet cache           $XDG_CACHE_HOME, else $HOME/.cache
#pragma once

#include <cstddef>

enum eosplatfolder
{
    OS_PLATFOLDER_COMMONAPPDATA = 1,
    OS_PLATFOLDER_COMMONDESKTOP = 2,
    OS_PLATFOLDER_SYSTEM = 3,
    OS_PLATFOLDER_WINDOWS = 4,
    OS_PLATFOLDER_LOCALLOW = 5,
    OS_PLATFOLDER_INTERNETCACHE = 6,
};

// Copies the folder of that kind (no trailing "/") into the buffer; false when
// the kind is unknown, the folder cannot be determined or the buffer is too small.
bool OsPlatKnownFolder(eosplatfolder a_eosplatfolder, char* a_szOut, size_t a_sizetOut);

// Full path of the running program (/proc/self/exe); false when it does not fit.
bool OsPlatModulePath(char* a_szOut, size_t a_sizetOut);

// Full path of the module (program or shared library) that holds the address.
bool OsPlatModulePathOf(const void* a_pvAddress, char* a_szOut, size_t a_sizetOut);
