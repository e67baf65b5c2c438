// State of one child process of a COsThreadSpawn.
#pragma once

#include "os_costhreadspawn.h"
#include "os_platprocess.h"

#include <cstdint>

class COsThreadSpawnImpl
{
public:
    // Output already read: whole lines in arrival order in the line buffer
    // ([m_u32LineStart, m_u32LineFill)), and per stream (0 out, 1 err) the
    // start of a line still missing its newline. Each stream has its own
    // area, so the bytes of the two streams never mix inside a line.
    char* m_pchLine = nullptr;
    uint32_t m_u32LineStart = 0;
    uint32_t m_u32LineFill = 0;
    char* m_apchArea[2] = {nullptr, nullptr};
    uint32_t m_au32AreaFill[2] = {0, 0};
    bool m_ablEof[2] = {true, true};

    OsPlatChild m_child;         // the child while it is ours
    bool m_blStdio = false;      // the last spawn piped the standard streams
    bool m_blEnded = false;      // the child has ended and was reaped
    int32_t m_i32ExitCode = -1;  // its exit status
    int m_iCancel = -1;          // eventfd set by SpawnSignal
    char m_aszPipeName[3][96] = {};

    // Allocates the buffers on first use: false when memory is short.
    bool Buffers();
    void FreeBuffers();
    // Reaps the child when it has ended (within the time-out); true when it has.
    bool CheckEnded(int a_iTimeoutMs);
    bool IsCancelled() const;
};
