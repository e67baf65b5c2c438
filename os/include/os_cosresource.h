// Module resources: small named data blocks that a program, a library or any
// file carries ("BRAND", "VERSION", "VERSIONSIMPLE", "DEVICECONFIG"). On Linux
// every module keeps them in a table appended to the file (os_platresource.h).
//
// The module argument of the lookups: null is the process's program;
// "OsResourceGetLocal" is the services' own module (OsCfgGetModuleHandle:
// the library a host stored, else the program); any other text is the path of
// a module file, read as data only.
#pragma once

#include "os_types.h"

#include <cstdint>

// The one resource type known: raw data.
constexpr int32_t OS_RESOURCE_TYPE_RCDATA = 1;

// The module argument that names the services' own module.
constexpr char OS_RESOURCE_LOCAL[] = "OsResourceGetLocal";

class COsResourceImpl;

class COsResource
{
public:
    COsResource();
    ~COsResource();
    COsResource(const COsResource&) = delete;
    COsResource& operator=(const COsResource&) = delete;

    // Loads the named resource: 0; 1 in use, unreadable module or bad type;
    // 3 null name; 14 no such resource.
    EOSSTS Open(const char* a_szModule, const char* a_szResourceName, int32_t a_i32Type);
    // The resource bytes (not terminated) and their count while open.
    const void* GetData() const;
    uint32_t GetSize() const;
    // Forgets the resource; the object can Open again.
    EOSSTS Close();

    // The module's resource names one by one: 0, 6 when there are no (more)
    // names, 1 on failure (FindNext without FindFirst).
    EOSSTS FindFirst(const char* a_szModule, char* a_szName, size_t a_sizetName);
    EOSSTS FindNext(char* a_szName, size_t a_sizetName);
    EOSSTS FindClose();

    // Reads (a_pu32Size given: the resource's size goes there) or writes
    // (a_pu32Size null; no data removes the resource) a resource of a file.
    // With the non-module flag the file's appended table is used; the module
    // branch reads like Open and cannot write on this platform (1).
    // Read: 0, 2 (buffer too small or none), 14, 1. Write: 0, 1, 3.
    EOSSTS FileResource(const char* a_szFile, const char* a_szResourceName, int32_t a_i32Type, uint32_t a_u32Size,
                        void* a_pvData, bool a_blNonModule, uint32_t* a_pu32Size);

    // Writes the bytes of a "VERSION*" resource of the file into the output file.
    EOSSTS DumpVersion(const char* a_szFile, const char* a_szResourceName, const char* a_szOutput,
                       bool a_blNonModule);

    COsResourceImpl* m_posresourceimpl;
};

// Copies the resource into the buffer as a terminated text (at most size - 1
// bytes), a version text rewritten as dotted numbers: 0; 14 when missing with
// the non-module flag (without it, the module's file version is tried); 1.
EOSSTS OsResourceGet(const char* a_szModule, char* a_szBuffer, size_t a_sizetBuffer, const char* a_szResourceName,
                     bool a_blNonModule);

// The file version of a module as dotted text: 14 with the non-module flag;
// Linux modules carry no version record, so otherwise 1.
EOSSTS OsResourceGetFileVersion(const char* a_szModule, char* a_szBuffer, size_t a_sizetBuffer, bool a_blNonModule);
