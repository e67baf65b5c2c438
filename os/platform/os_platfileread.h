// Reading an open descriptor: to its end, or as fixed-size records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends what the descriptor gives until its end or a read error (EINTR
// is retried), so a failing read leaves what came before it. False, with
// the read stopped, once the text grows past a_sizetMax bytes.
bool OsPlatReadToEnd(int a_iFd, std::string* a_pstr, size_t a_sizetMax = SIZE_MAX);

// Reads a_u32Records records of a_sizetStride bytes each, the first at
// a_u64Offset, without their first a_sizetSkip bytes (a_sizetSkip <
// a_sizetStride): the rest of each record goes into a_pvData, one after the
// other (a_sizetStride - a_sizetSkip bytes apiece). The records land
// straight where they belong, in vectored reads of as many records as one
// call takes, without a copy through a buffer of the whole span; the file
// position is left as it is. The bytes placed, from a_pvData on without a
// gap (fewer than asked at the file's end), or -1 on a read error (errno set).
int64_t OsPlatReadRecords(int a_iFd, uint64_t a_u64Offset, size_t a_sizetStride, size_t a_sizetSkip,
                          uint32_t a_u32Records, void* a_pvData);
