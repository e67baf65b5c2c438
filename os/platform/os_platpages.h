// Whole pages from the kernel for large buffers: zero without a clearing
// pass, asked to come as huge pages where they are large enough (a fault per
// 2 MiB instead of per 4 KiB), and either given back at once when released
// or kept for the next buffer of the same size.
#pragma once

#include <cstddef>
#include <cstdint>

// Readable and writable pages for at least the bytes; null on failure. With
// a_blZero false the pages may be ones kept by OsPlatPagesFree, holding what
// their last user left.
void* OsPlatPagesAlloc(size_t a_sizetBytes, bool a_blZero);
// Gives back pages of OsPlatPagesAlloc with the same byte count, a_blKeep
// being the opposite of the a_blZero they were asked with. With
// a_blKeep the pages are kept for a later request of that size while the kept
// pages stay within OS_PLAT_PAGES_KEPT; the kernel may still take their
// contents back under memory pressure.
void OsPlatPagesFree(void* a_pv, size_t a_sizetBytes, bool a_blKeep);

// Bytes of the pages kept for reuse now.
size_t OsPlatPagesKept();

constexpr size_t OS_PLAT_PAGES_KEPT = 128u * 1024u * 1024u;
