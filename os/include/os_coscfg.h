// The configuration: the process-wide store of named texts ("items") addressed
// by section and key, and the start and stop of the services as a whole.
#pragma once

#include "os_types.h"

#include <cstdint>
#include <string>
#include <vector>

// Sections of the item table.
enum eoscfgsection : uint32_t
{
    OS_CFGSECTION_MAIN = 1,           // "dsIdentity"
    OS_CFGSECTION_BRAND = 2,          // "Brand"
    OS_CFGSECTION_SIMULATION = 3,     // "Simulation"
    OS_CFGSECTION_SUPPORTEDSIZES = 4, // "SupportedSizes"
    OS_CFGSECTION_TQV_ALL = 5,        // "TQV_ALL.DS"
};

constexpr uint32_t OS_CFG_SECTIONS = 6; // rows of the item table (row 0 unused)
constexpr uint32_t OS_CFG_KEYS = 371;   // columns of the item table (key 0 unused)
constexpr uint32_t OS_CFG_HOSTBASE = 1000; // first id of a host program's tables

// Keys that the services read by number (the whole table is in os_coscfgkeys.cpp).
enum eoscfgkey : uint32_t
{
    OS_CFGKEY_HOMEDIRECTORY = 1,
    OS_CFGKEY_HOMENAME = 2,
    OS_CFGKEY_ROOTCOMMONDIRECTORY = 3,
    OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED = 4,
    OS_CFGKEY_COMMONDIRECTORY = 5,
    OS_CFGKEY_DESKTOPDIRECTORY = 6,
    OS_CFGKEY_DESKTOPDIRECTORYSHARED = 7,
    OS_CFGKEY_USERDIRECTORY = 8,
    OS_CFGKEY_DRIVERDIRECTORY = 9,
    OS_CFGKEY_ROOTPATH = 10,
    OS_CFGKEY_ROOTPATHSHARED = 11,
    OS_CFGKEY_LOGDIRECTORY = 12,
    OS_CFGKEY_USERROOTDIRECTORY = 13,
    OS_CFGKEY_USERROOTDIRECTORYSHARED = 14,
    OS_CFGKEY_DEVICEDIRECTORYSHARED = 15,
    OS_CFGKEY_MODELDIRECTORY = 16,
    OS_CFGKEY_MODELDIRECTORYREAL = 17,
    OS_CFGKEY_MULTIMEDIADIRECTORY = 18,
    OS_CFGKEY_LOCALLOWDIRECTORY = 19,
    OS_CFGKEY_DRIVERNAME = 20,
    OS_CFGKEY_DRIVERPATH = 21,
    OS_CFGKEY_SYSTEMDIRECTORY = 22,
    OS_CFGKEY_TMPDIRECTORY = 23,
    OS_CFGKEY_OSNAME = 25,
    OS_CFGKEY_CONSTINI = 30,
    OS_CFGKEY_CONSTINISHARED = 31,
    OS_CFGKEY_TQVLOG = 32,
    OS_CFGKEY_SETUP001INI = 33,
    OS_CFGKEY_RAMSCANTXT = 34,
    OS_CFGKEY_DEBUG = 35,
    OS_CFGKEY_DEBUGFILTER = 36,
    OS_CFGKEY_DEBUGDISPLAYLENGTH = 38,
    OS_CFGKEY_VERSION_MAJORNUM = 48,
    OS_CFGKEY_VERSION_MINORNUM = 49,
    OS_CFGKEY_VERSION_PATCHNUM = 50,
    OS_CFGKEY_VERSION_BUILDNUM = 51,
    OS_CFGKEY_VERSION_DAY = 52,
    OS_CFGKEY_VERSION_MONTH = 53,
    OS_CFGKEY_VERSION_YEAR = 54,
    OS_CFGKEY_MANUFACTURER = 56,
    OS_CFGKEY_VIRORARUDVERSION = 57,
    OS_CFGKEY_MUREX_LOGPATH = 61,
    OS_CFGKEY_UITIMEOUT = 62,
    OS_CFGKEY_LOGBACKUP = 63,
    OS_CFGKEY_FORCEGUISOCKETS = 73,
    OS_CFGKEY_FORCEPROGRAMNAME = 152,
    OS_CFGKEY_FORCESOCKETMONITORTIMEOUT = 163,
    OS_CFGKEY_FORCETHREADAFFINITY = 165,
    OS_CFGKEY_FORCEUSBMONITORTIMEOUT = 169,
    OS_CFGKEY_FORCESPAWNRETRY = 184,
    OS_CFGKEY_FORCENETKEEPALIVE = 226,
    OS_CFGKEY_FORCENETCLOSEDELAY = 227,
    OS_CFGKEY_FORCEFIREWALL = 233,
    OS_CFGKEY_FORCEFIREWALLPROFILE = 234,
    OS_CFGKEY_APPLICATION = 249,
    OS_CFGKEY_COMPANYNAME = 266,
    OS_CFGKEY_COMPANYNAMESHORT = 267,
    OS_CFGKEY_COPYRIGHT = 268,
    OS_CFGKEY_PRODUCTFAMILY = 269,
    OS_CFGKEY_PRODUCTNAME = 270,
    OS_CFGKEY_URLCOMPANY = 271,
    OS_CFGKEY_URLSUPPORT = 272,
    OS_CFGKEY_URLSUPPORTMODEL = 273,
    OS_CFGKEY_MACMFGIDENTITY = 274,
    OS_CFGKEY_SERVICENAME = 275,
    OS_CFGKEY_FORCEHTTPCERTIFICATECHECK = 370,
};

// What kind of program uses the services.
enum eoscfgentity : int32_t
{
    OS_CFGENTITY_UNDEFINED = 0,
    OS_CFGENTITY_APPLICATION = 1,
    OS_CFGENTITY_DRIVER = 2,
    OS_CFGENTITY_UTILITY = 3,
    OS_CFGENTITY_APPUTILITY = 4,
    OS_CFGENTITY_DLL = 5,
};

// One row of a section or key table: {name, id}, ended by a row with a null name.
struct OsCfgTableRow
{
    const char* szName;
    uint32_t u32Id;
};

// The version record handed to the configuration: seven texts of 16 bytes.
struct OsCfgVersion
{
    char szMajor[16];
    char szMinor[16];
    char szPatch[16];
    char szBuild[16];
    char szDay[16];
    char szMonth[16];
    char szYear[16];
};
static_assert(sizeof(OsCfgVersion) == 112);

class COsCfgImpl;

class COsCfg
{
public:
    COsCfg(const char* a_szUniqueName, eoscfgentity a_eoscfgentity, const char* a_szHostTables,
           const OsCfgVersion* a_poscfgversion, bool a_blForceSetAccess, const char* a_szApplication);
    ~COsCfg();
    COsCfg(const COsCfg&) = delete;
    COsCfg& operator=(const COsCfg&) = delete;

    // The item text; the empty text when unset or out of range, null without implementation.
    const char* Get(uint32_t a_u32Section, uint32_t a_u32Key) const;
    // Stores the pointer itself (the caller keeps the text alive): 0, or 3 out of range.
    EOSSTS Set(uint32_t a_u32Section, uint32_t a_u32Key, const char* a_szText);
    // Case-insensitive lookup, host tables first; the empty text when not found.
    const char* GetByName(const char* a_szSection, const char* a_szKey) const;

    // Item text read as a number with base-0 strtol.
    long GetLong(uint32_t a_u32Section, uint32_t a_u32Key) const;

    const char* GetVersion() const;
    const char* GetBrand(int a_iWidth) const;
    void SetModelDirectory(const char* a_szText);
    void SetDefaults();
    EOSSTS Dump(const char* a_szFolder);

    // INI profiles through the configuration, and the program's const.ini.
    EOSSTS ProfileGetString(const char* a_szFile, const char* a_szSection, const char* a_szKey, char* a_szOut,
                            size_t a_sizetOut);
    EOSSTS ProfileSetString(const char* a_szFile, const char* a_szSection, const char* a_szKey, const char* a_szValue);
    EOSSTS ProfileDeleteKey(const char* a_szFile, const char* a_szSection, const char* a_szKey);
    EOSSTS ProfileWrite(const char* a_szFile);
    EOSSTS ConstIniGetString(const char* a_szSection, const char* a_szKey, char* a_szOut, size_t a_sizetOut);
    EOSSTS ConstIniSetString(const char* a_szSection, const char* a_szKey, const char* a_szValue);
    EOSSTS ConstIniWrite();

    // A snapshot of the environment: pairs of name and value pointers
    // ({name0, value0, name1, value1, ...}) ended by a null name. "A=B=C"
    // gives name "A" and value "B=C"; strings that begin with "=" get no
    // entry. Valid until the next call or the configuration's destruction.
    const char** GetEnvList();

    // System information by id (os_coscfgsysinfo.h); the CPU index selects
    // the processor for the CPU ids and must be below the CPU count.
    int32_t InfoGetLong(int32_t a_i32Id, int32_t a_i32Cpu, bool a_blLog);
    int64_t InfoGetLongLong(int32_t a_i32Id, int32_t a_i32Cpu, bool a_blLog);
    bool InfoGetBool(int32_t a_i32Id, int32_t a_i32Cpu, bool a_blLog);
    const char* InfoGetString(int32_t a_i32Id, int32_t a_i32Cpu, bool a_blLog);
    int32_t InfoGetCpuCount();
    // Opens the scanner family's plug-in "osjit" once (beside the program,
    // else in the model's "lib" folder under the system folder; trusted
    // folders only) and greets it with an <interfaceopen> task: its reply,
    // kept for the configuration's life; the success reply when there is no
    // plug-in or it answers nothing; null when it has no entry or its reply
    // does not fit 2,047 characters. The configuration's end says goodbye.
    const char* OsCfgOsjitOpen();

    COsCfgImpl* m_poscfgimpl;
};

// The process-wide configuration; null before OsServicesStart and after OsServicesStop.
extern COsCfg* g_poscfg;

// The one-byte marker that exists exactly while the services run.
extern uint8_t* g_pu8OsServicesMarker;

// The program's module handle: starts as the address of the text
// "OSCFG_APPLICATION_PATH" (not yet resolved); a library host may store its
// own handle here before the services start.
extern void* g_pvOsModuleHandle;
extern const char g_szOsModuleHandleSentinel[];

// The address of this thread's end pointer, for numeric reads of items with strtol.
char** OsCfgEndPtr();

// Resolves the module handle on first use and returns it.
void* OsCfgGetModuleHandle();
// True when a host had stored its own module handle before first use.
bool OsCfgModuleHandleGiven();

// Section and key tables (ended by a null row).
extern const OsCfgTableRow g_aoscfgsection[];
extern const OsCfgTableRow g_aoscfgkey[];

// The program's built-in <arguments> text; every program links one.
extern const char g_szOsServicesArguments[];

// Start and stop of the services as a whole.
EOSSTS OsServicesStart(const char* a_szHostTables);
void OsServicesStop();
EOSSTS OsServicesInterfaceOpen(const char* a_szTask, bool a_blDiscard);

// The arguments text handed to child processes and loaded libraries.
void OsServicesArgumentsBuild(const char* a_szLogPath, const char* a_szModel, const char* a_szLevel,
                              const char* a_szReady, const char* a_szRoot, bool a_blFromInterfaceOpen,
                              bool a_blForce);
// With the flag: takes the arguments lock and sets the variables, leaving the
// lock held (0), or refuses with a log line when this thread holds it already
// (4). Without it: releases the lock (0), or 1 when this thread does not hold it.
EOSSTS OsServicesArgumentsExport(bool a_blLock);
void OsServicesArgumentsImport(char* a_szBuffer, size_t a_sizetBuffer);
void OsServicesArgumentsClear();
// The current arguments text of this process (read-only view).
const char* OsServicesArgumentsGet();
// The unique name of this program, as the services start settled it.
const char* OsServicesUniqueName();

// INI profiles: up to eight INI files cached for keyed reads and edits.
// Results: 0 found or done, 1 otherwise.
EOSSTS OsCfgProfileGet(const char* a_szFile, const char* a_szSection, const char* a_szKey, char* a_szOut,
                       size_t a_sizetOut);
EOSSTS OsCfgProfileSet(const char* a_szFile, const char* a_szSection, const char* a_szKey, const char* a_szValue);
EOSSTS OsCfgProfileDelete(const char* a_szFile, const char* a_szSection, const char* a_szKey);
EOSSTS OsCfgProfileWrite(const char* a_szFile);
// Frees every cached profile without writing it back.
void OsCfgProfileFreeAll();

// Full path of the module (the program, or the library whose handle a host
// stored) into the output; empty on failure (logged with the log flag).
void OsCfgGetModuleFileName(void* a_pvModule, char* a_szOut, size_t a_sizetOut, bool a_blLog);

// Absolute form of a name against the current folder (lexical, no link
// resolution), under a process-wide lock; the length, or 0 on failure.
size_t LockGetFullPathName(const char* a_szName, size_t a_sizetOut, char* a_szOut);

// True when the text may name a folder of the directory layout: one plain
// path component (OsFileIsPlainComponent) without ":", "*" or "?". Company,
// program and unique names from outside are checked with it before use.
bool OsCfgIsFolderName(const char* a_szName);

// Location of the TWAIN data source manager; true when it exists.
bool OsCfgGetTwainDsmPath(char* a_szOut, size_t a_sizetOut, bool a_blPreferNew);

// Environment values (all access goes through the platform layer's locked wrapper).
// GetEnv: the value, else the default when the variable is unset or empty; 0,
// 2 when the value or default does not fit, 3 on a bad argument. On every
// failure the output is an empty text (when its size allows one).
EOSSTS GetEnv(const char* a_szEnvName, const char* a_szDefault, size_t a_sizetBytes, char* a_szValue,
              bool a_blUtf8);
int32_t GetEnvLong(const char* a_szEnvName, int32_t a_i32Default);
bool GetEnvBool(const char* a_szEnvName, bool a_blDefault);
bool GetEnvIsUnset(const char* a_szEnvName);
EOSSTS SetEnv(const char* a_szEnvName, const char* a_szValue);
EOSSTS SetEnvUnicode(const char* a_szEnvName, const char* a_szValue);

// Builds the environment list of COsCfg::GetEnvList from "NAME=value" texts
// into two tracked page blocks (string block and pair table, read-only once
// filled; free them with OS_MEM_FLAG_VIRTUAL); false when an allocation
// failed (nothing is kept then).
bool OsCfgEnvListBuild(const std::vector<std::string>& a_vstrBlock, char** a_pszBlock, const char*** a_ppszPairs);
// Frees what OsCfgEnvListBuild made (page-granular tracked blocks).
void OsCfgEnvListFree(char** a_pszBlock, const char*** a_ppszPairs);

// Registry hives of OsCfgRegistryGetString.
enum eoscfgregistry : int32_t
{
    OS_CFGREGISTRY_LOCALMACHINE = 1,
    OS_CFGREGISTRY_CURRENTUSER = 2,
};

// Reads one registry value as text into the buffer, always NUL-terminated.
// The key path separates keys with backslashes, its last part names the
// value; a "/" counts as a backslash unless a_blKeepSlashes is set.
// 0, 2 when the value does not fit, 3 on a bad argument or a missing key or value.
EOSSTS OsCfgRegistryGetString(eoscfgregistry a_eoscfgregistry, const char* a_szKey, char* a_szBuffer,
                              size_t a_sizetBuffer, bool a_blKeepSlashes);

// Open access for what the program family shares between users. On Linux a
// record says what a created object gets: folders 0777 with a default ACL that
// keeps files created inside open to every user whatever their umask, files
// 0666, named objects open to every user. Before OsServicesStart and after
// OsServicesStop the getters hand out records that apply nothing (default
// security).
struct OsSecurityAttributes
{
    uint32_t u32DirectoryMode; // mode of a created folder, 0 = leave as created
    uint32_t u32FileMode;      // mode of a created file or named object, 0 = leave as created
    bool blDefaultAcl;         // give folders a default ACL for open access
};

EOSSTS OsCfgSecurityCreate(const char* a_szUniqueName);
void OsCfgSecurityFree();
const OsSecurityAttributes* OsCfgGetFileSecurityAttributes();
const OsSecurityAttributes* OsCfgGetEventSecurityAttributes();
const OsSecurityAttributes* OsCfgGetMutexSecurityAttributes();

// Applies the record to an object just created at the path (a folder gets the
// folder mode and ACL, anything else the file mode). Never follows a symbolic
// link. A null record applies nothing. 0, or 1 on failure.
EOSSTS OsCfgSecurityApply(const OsSecurityAttributes* a_possecurity, const char* a_szPath);
// The same through a descriptor of the object (O_PATH is enough).
EOSSTS OsCfgSecurityApplyFd(const OsSecurityAttributes* a_possecurity, int a_iFd);

// Re-applies open access to an existing path (mode 3 only): 0, or 1 on failure.
EOSSTS OsCfgSetPathAccess(const char* a_szPath, int32_t a_i32Mode);
