// A spin lock for steps that take from a few hundred cycles up to one system
// call, taken by several threads at once (the tracker's shards, the log's
// write). A waiter looks at the word for a number of rounds that covers such
// a step, as the holder is usually done by then, and only then yields the
// processor between attempts: a waiter that yields at once pays a system call
// for every look, and many waiters spinning long on one word slow the holder.
#pragma once

#include <atomic>
#include <cstdint>

// Waits until the word is free and takes it (acquire order): spins the given
// rounds, then yields between attempts.
void OsSpinBriefWait(uint32_t* a_pu32Word, uint32_t a_u32SpinRounds);

// The word is a plain one used through atomic_ref, so that a structure
// holding it stays trivial (tables of zero pages need no constructor).
template <uint32_t kSpinRounds>
struct OsSpinBrief
{
    uint32_t m_u32Word;

    // Taken with one acquiring exchange and released with a plain releasing
    // store (no full barrier), as the steps it guards are few.
    void Lock()
    {
        uint32_t u32Free = 0;
        if (!std::atomic_ref<uint32_t>(m_u32Word).compare_exchange_strong(u32Free, 1, std::memory_order_acquire,
                                                                          std::memory_order_relaxed))
        {
            OsSpinBriefWait(&m_u32Word, kSpinRounds);
        }
    }
    void Unlock() { std::atomic_ref<uint32_t>(m_u32Word).store(0, std::memory_order_release); }
};
