// What the tracker (os_cosmem.cpp) and the shared-memory files share: the
// release of a mapped view and the memory report written on a failure.
#pragma once

#include "os_cosmem.h"

#include <cstddef>
#include <cstdint>

class COsMemImpl;

// Releases the view of the record (the caller holds the tracker lock and has
// counted the release): flush, slot, unmap, section, cut and flush of the
// file, delete-on-close, close.
void OsMemSharedRelease(COsMemImpl* a_pimpl, OsMemRecord* a_precord, const char* a_szSrcFile, int a_iLine);

// Writes the memory report (no tracker allocation; safe with the tracker
// locked): the result of the report file's close, or 1.
int32_t OsMemReportWrite(const char* a_szFile);

// The name of the report for the file name (or null) at the local time:
// "<LogDirectory>/TqvMem_hhmmssmmm.txt", or the name with the time before its
// extension. False when it does not fit or no log folder is set.
bool OsMemReportPath(const char* a_szLogDirectory, const char* a_szFile, int a_iHour, int a_iMinute, int a_iSecond,
                     int a_iMillisecond, char* a_szOut, size_t a_sizetOut);

// Fixes the report's clock (seconds since 1970 and milliseconds) for tests; a
// negative time restores the real clock.
void OsMemReportSetTimeForTest(int64_t a_i64Seconds, int32_t a_i32Milliseconds);

// ------------------------------------------------ helpers of the shared views

// Two bytes far past any data carry the holders' marks: every open file of a
// view keeps a shared lock on the holder byte, so a process that can turn its
// own into an exclusive lock knows it is the only holder; the holders of a
// temporary file keep a shared lock on the temporary byte, and the last one
// out (whose exclusive lock there is granted) removes the file.
constexpr uint64_t OS_SHARED_HOLDERBYTE = 0x7FFFFFFFFFFFFFFEull;
constexpr uint64_t OS_SHARED_TEMPORARYBYTE = 0x7FFFFFFFFFFFFFFDull;

// Sizes and offsets of shared memory stay below 2 GiB.
constexpr uint64_t OS_SHARED_MAXSIZE = 0x7FFFFFFFull;

// True when no other open file holds the file: the holder lock is turned
// exclusive for the test and back to shared.
bool OsMemSharedSoleHolder(int a_iFd);

// Sets the file's size: growing always, shrinking only while this is the only
// holder (peers mapping the cut part would fault); false when not done.
bool OsMemSharedResize(int a_iFd, uint64_t a_u64Size, const char* a_szName);

// The descriptor the view maps: its section's, else its file's (-1: none).
int OsMemSharedSectionFd(const OsMemRecord& a_record);
int OsMemSharedMapFd(const OsMemRecord& a_record);
void OsMemSharedSetSectionFd(OsMemRecord* a_precord, int a_iFd);

// The mapped range of the view (what munmap and msync take).
void OsMemSharedViewRange(const OsMemRecord& a_record, uint64_t a_u64Granularity, void** a_ppvBase,
                          size_t* a_psizetLength);

// Writes the view back unless it is read-only, copy-on-write or temporary:
// false when that failed (logged).
bool OsMemSharedFlushView(const OsMemRecord& a_record, uint64_t a_u64Granularity);

// The shared mode now (0 while undecided), and its name for the log.
int32_t OsMemSharedModeGet();
void OsMemSharedModeStore(int32_t a_i32Mode);
const char* OsMemSharedModeName(int32_t a_i32Mode);

// A link text and its end mark fit in this many bytes; a larger file is no link.
constexpr size_t OS_SHARED_LINKSIZE = 256;

// The link text of a section into the buffer: its length, or -1 (logged) when
// it would be OS_SHARED_LINKSIZE bytes or more.
int OsMemSharedLinkFormat(char* a_szOut, size_t a_sizetOut, uint64_t a_u64Pid, int a_iSection, uint64_t a_u64Size);
// This process's descriptor of the section the link text names, with the
// linked size; -1 after the log lines when the text is bad, the process is
// gone or belongs to another user than the link file a_iFile, or the section
// is shorter than the link says.
int OsMemSharedLinkOpen(const char* a_szText, const char* a_szName, int a_iFile, bool a_blWritable,
                        uint64_t* a_pu64Size);
