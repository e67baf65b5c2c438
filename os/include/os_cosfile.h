// Files, directories and paths. Paths are UTF-8 and use "/"; the helpers
// accept "/" and "\" on input and emit "/".
#pragma once

#include "os_types.h"

#include <cstdint>

enum eosfiletype : int32_t
{
    OS_FILETYPE_DIRECTORY = 1,
    OS_FILETYPE_FILE = 2,
    OS_FILETYPE_SYSTEM = 3,
};

// Open-access record of created folders and files (os_coscfg.h).
struct OsSecurityAttributes;

// Creates every missing level: 0, 261 when the whole path already existed, 257, 258 or 1.
EOSSTS OsFileCreateDirectory(const char* a_szPath, const OsSecurityAttributes* a_possecurity);

// Deletes a file or a directory; with the recurse flag a whole tree. Never
// follows a symbolic link: a link is removed, its target left alone.
EOSSTS OsFileDelete(const char* a_szPath, eosfiletype a_eosfiletype, bool a_blRecurse, bool a_blWildcard);

// True when the path exists (a link counts as itself).
bool OsFileExists(const char* a_szPath);

// Replaces every run of "/" and "\" by one separator; returns the input's length.
size_t OsFileNormalizeSlashes(char* a_szPath, char a_chSeparator);

// Appends "/" and the component, then normalises.
void OsFilePathAppend(char* a_szPath, size_t a_sizetPath, const char* a_szComponent);

// Normalises the path; the directory length (index of the last "/", or 0) and
// the name part (after it, or the whole path).
void OsFilePathSplit(char* a_szPath, size_t* a_psizetDirectory, char** a_pszName);

// True when the text is one plain path component, safe to use as a folder or
// file name taken from outside: not empty, at most 127 bytes, no "/", "\" or
// control character, not "." or "..", and not beginning with "-".
bool OsFileIsPlainComponent(const char* a_szName);
