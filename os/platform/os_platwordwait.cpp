/*
 * Passes both calls straight to the futex system call and drops its result, so a caller learns of
 * a changed value only by rereading the word.
 */
#include "os_platwordwait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void OsPlatWordWait(std::atomic<uint32_t>* a_pu32Word, uint32_t a_u32Value)
{
    syscall(SYS_futex, a_pu32Word, FUTEX_WAIT_PRIVATE, a_u32Value, nullptr, nullptr, 0);
}

void OsPlatWordWakeOne(std::atomic<uint32_t>* a_pu32Word)
{
    syscall(SYS_futex, a_pu32Word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
