// Whole pages from the kernel for large buffers: zero without a clearing
// pass, placed and asked to come as huge pages where they are large enough
// (a fault per 2 MiB instead of per 4 KiB), and kept for the next buffer of
// the same size class when released (or, beyond the limits, given back).
#pragma once

#include <cstddef>
#include <cstdint>

// Readable and writable pages for at least the bytes; null on failure. With
// a_blZero false the pages may be ones kept by OsPlatPagesFree, holding what
// their last user left.
void* OsPlatPagesAlloc(size_t a_sizetBytes, bool a_blZero);
// Gives back pages of OsPlatPagesAlloc with the same byte count, a_blKeep
// being the opposite of the a_blZero they were asked with. With
// a_blKeep the pages are kept for a later request of that size class while
// the kept pages stay within OS_PLAT_PAGES_KEPT: as they are while those
// kept so stay within OS_PLAT_PAGES_KEPTASLEFT, beyond it (areas of huge
// pages only) marked so that the kernel may take their contents back under
// memory pressure.
void OsPlatPagesFree(void* a_pv, size_t a_sizetBytes, bool a_blKeep);

// Zero pages of the small size only, for a table a run writes here and
// there (a huge page would be cleared whole at its first write); null on
// failure. Released with OsPlatPagesFreeSparse and the same byte count.
// Zero areas below half a huge page from OsPlatPagesAlloc are of this kind.
void* OsPlatPagesAllocSparse(size_t a_sizetBytes);
// Keeps the area mapped for the next zero request of its whole-page size
// while the zero areas kept stay within OS_PLAT_PAGES_KEPTZERO, else gives
// it back at once. A kept area handed out again is cleared first.
void OsPlatPagesFreeSparse(void* a_pv, size_t a_sizetBytes);

// Bytes of the pages kept for reuse now, and of the zero areas kept.
size_t OsPlatPagesKept();
size_t OsPlatPagesKeptZero();
// Gives back every kept page, zero areas included.
void OsPlatPagesReleaseKept();

constexpr size_t OS_PLAT_PAGES_KEPT = 128u * 1024u * 1024u;
constexpr size_t OS_PLAT_PAGES_KEPTASLEFT = 16u * 1024u * 1024u;
constexpr size_t OS_PLAT_PAGES_KEPTZERO = 8u * 1024u * 1024u;
