// Child processes: one child at a time per object, started from an argument
// vector (never through a shell) with the services' arguments in its
// environment, its standard streams on pipes, its output read line by line.
// COsThread serves as the handle of a child by holding one of these and
// forwarding its Spawn* members to it.
#pragma once

#include "os_types.h"

#include <cstdarg>
#include <cstdint>

// Spawn flags.
enum : uint32_t
{
    OS_SPAWNFLAGS_NOWINDOW = 0x1,     // no console window (nothing to do here)
    OS_SPAWNFLAGS_NEWCONSOLE = 0x4,   // a new console (nothing to do here)
    OS_SPAWNFLAGS_NODESKTOP = 0x10,   // leave the desktop unset (nothing to do here)
    OS_SPAWNFLAGS_NOQUOTES = 0x40,    // the logged command line shows the arguments unquoted
    OS_SPAWNFLAGS_RETRY = 0x80,       // set internally: retry mode
    OS_SPAWNFLAGS_FROMSERVICE = 0x100, // run as the user of the interactive session
    OS_SPAWNFLAGS_NORETRY = 0x200,    // one attempt, whatever ForceSpawnRetry says
    OS_SPAWNFLAGS_STDIO = 0x400,      // standard input, output and error on pipes
};

// Further arguments a spawn takes after argument 0.
constexpr uint32_t OS_SPAWN_MAXARGS = 31;
// Bytes of output kept for the line reader (per stream, and for whole lines).
constexpr uint32_t OS_SPAWN_LINEBUFFER = 65536;

// The command line a spawn logs: the quoted program, a blank, then each
// further argument (up to the first empty one) quoted unless NOQUOTES, each
// followed by a blank. Only for log lines: the child gets the argument vector.
void OsSpawnCommandLine(char* a_szOut, size_t a_sizetOut, uint32_t a_u32Flags, const char* a_szProgram,
                        const char* const* a_pszArgs, uint32_t a_u32Args);

// Collects the further arguments of a variadic Spawn (up to the first null,
// at most OS_SPAWN_MAXARGS) into the array: their count.
uint32_t OsSpawnArgsFromList(va_list a_valist, const char** a_pszArgs);

class COsThreadSpawnImpl;

class COsThreadSpawn
{
public:
    COsThreadSpawn();
    // A child still running is not killed: it is reaped when it ends.
    ~COsThreadSpawn();
    COsThreadSpawn(const COsThreadSpawn&) = delete;
    COsThreadSpawn& operator=(const COsThreadSpawn&) = delete;

    // Starts the program with argv[0] = a_szArg0 and up to 31 further
    // arguments ended by a null: 0 started, 1 failed.
    EOSSTS Spawn(uint32_t a_u32Flags, const char* a_szProgram, const char* a_szArg0, ...);
    EOSSTS SpawnV(uint32_t a_u32Flags, const char* a_szProgram, const char* a_szArg0, const char* const* a_pszArgs,
                  uint32_t a_u32Args);

    // The next line of output (either stream, newline included, terminated):
    // 0 line delivered, 5 time-out, 8 cancelled, 13 child ended and all its
    // output delivered, 1 failed (buffer too small: the line stays).
    EOSSTS SpawnReadLine(char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Length, uint32_t a_u32TimeoutMs);
    // The next bytes of output as they come: statuses as SpawnReadLine.
    EOSSTS SpawnRead(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Count, uint32_t a_u32TimeoutMs);
    // Writes to the child's standard input: 0, or 1 (no pipe, child gone).
    EOSSTS SpawnWrite(const void* a_pvBuffer, uint32_t a_u32Size);
    // Cancels the reader; every later read returns 8 until the next Spawn.
    void SpawnSignal();

    // The child's process id while it runs, else 0.
    uint64_t SpawnGetProcess();
    bool SpawnIsRunning();
    // Kills the child and waits up to the time-out: 0 ended (or no child), 258 still running.
    EOSSTS SpawnKill(uint32_t a_u32TimeoutMs);
    // Waits up to the time-out: 0 ended (or no child), 5 still running.
    EOSSTS SpawnWait(uint32_t a_u32TimeoutMs);
    // Exit status of the last child that ended (exit code, or 128 + signal); -1 when unknown.
    int32_t SpawnGetExitCode() const;
    // The names of the last spawn's standard-stream pipes (0 in, 1 out, 2 err), for log lines.
    const char* SpawnGetPipeName(int a_iStream) const;

    COsThreadSpawnImpl* m_posthreadspawnimpl;
};
