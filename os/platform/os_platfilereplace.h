// Replacing a file whole, so that a reader, a crash or a full disk sees the
// old file or the new one and never a part of either, and a killed writer
// leaves nothing behind.
//
// The new content goes into an unnamed file (O_TMPFILE) in the target's
// folder; Commit flushes it, links it in under a sibling name that carries
// the writer's process id ("<name>.tqvtmp.<pid>.<n>") and renames that over
// the target. A writer killed before the link leaves nothing at all. Only a
// kill in the few system calls between link and rename leaves a sibling, and
// every later Begin for a file of that name removes the siblings whose
// process is gone. Where the file system has no unnamed files, the named
// sibling is created at once and the same sweep removes what a killed writer
// left.
//
// The folder is opened once and every step works relative to it, so the
// sibling and the target are always in the same folder. The target's last
// component is replaced, never followed: a symbolic link there is replaced by
// the new file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class COsPlatFileReplace
{
public:
    COsPlatFileReplace() = default;
    ~COsPlatFileReplace(); // an uncommitted write is dropped
    COsPlatFileReplace(const COsPlatFileReplace&) = delete;
    COsPlatFileReplace& operator=(const COsPlatFileReplace&) = delete;

    // Starts the new file for a_szPath with the given mode (the process's
    // umask and the folder's default ACL apply, as for open). The target is
    // not touched. False: errno tells why.
    bool Begin(const char* a_szPath, mode_t a_modeNew);
    // The same for the file a_szName (one component) in a folder the caller
    // has opened already, for callers that reach it without following links.
    bool BeginAt(int a_iDirFd, const char* a_szName, mode_t a_modeNew);

    // The new file's descriptor (write-only), -1 before Begin.
    int Fd() const { return m_iFd; }

    // Writes the whole buffer at the new file's current end. False: errno.
    bool WriteAll(const void* a_pv, size_t a_sizet);

    // Flushes the new file and puts it in place of the target. False: errno
    // tells why; the target is then unchanged and nothing is left behind.
    bool Commit();

    // Drops the new file; the target is unchanged.
    void Abort();

private:
    bool BeginInFolder(mode_t a_modeNew);
    bool LinkIn();

    int m_iDirFd = -1;
    int m_iFd = -1;
    bool m_blNamed = false;   // the new file has the sibling name (fallback, or linked in)
    std::string m_strBase;    // the target's last component
    std::string m_strSibling; // the sibling name used while the file is named
};

// Tests only: false makes Begin take the named-sibling road that serves file
// systems without unnamed files (true again restores the normal choice).
void OsPlatFileReplaceUnnamedSetForTest(bool a_blUse);
