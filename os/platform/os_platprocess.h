// Child processes and the process list. Children are started from an
// argument vector (never through a shell) with an explicit environment; each
// is watched through a pidfd and always reaped, by its owner or, once the
// owner lets go of a running child, by one process-wide reaper.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A started child: its pid, a pidfd that becomes readable when it ends, and
// the parent's ends of its standard streams (-1 when not piped).
struct OsPlatChild
{
    pid_t pid = 0;
    int iPidFd = -1;
    int iFdIn = -1;  // write end of the child's standard input
    int iFdOut = -1; // read end of its standard output
    int iFdErr = -1; // read end of its standard error
};

// What a child is started with.
struct OsPlatChildStart
{
    const char* szProgram = nullptr;       // absolute path of the program
    std::vector<std::string> vstrArgv;     // argv[0] first
    std::vector<std::string> vstrEnv;      // "NAME=value", the whole environment
    std::string strDirectory;              // working folder; empty: the caller's
    bool blStdio = false;                  // pipes for the three standard streams
    int iFdStdout = -1;                    // without pipes: the child's standard output (a file)
    bool blAsUser = false;                 // run as the user below
    uid_t uid = 0;
    gid_t gid = 0;
};

// The file a child is started from, as an absolute path: a path holding a
// "/" is taken against the caller's current folder, a bare name is looked
// up in the folders of PATH (the confstr default when PATH is unset; an
// empty entry is the current folder) for an executable regular file, as
// execvp does. False, with the last error set, when no such file is found.
// Resolved before the start, so that a child that changes its folder still
// runs the program the caller meant.
bool OsPlatProcessResolve(const char* a_szProgram, std::string* a_pstrPath);

// Starts the child: true, or false with errno's error as the last error.
// Every descriptor of the parent except the pipes' child ends is closed in
// the child. The pipes' parent ends are non-blocking and close-on-exec.
bool OsPlatProcessStart(const OsPlatChildStart& a_start, OsPlatChild* a_pchild);

// Runs the program (an absolute path; argv[0] first in the arguments) with
// the environment and waits for its end, at most the time-out, after which it
// is killed: true when it ended by itself, with its exit status and what it
// wrote to standard output and error (together, in arrival order). False, with
// the last error set, when it could not start or ran too long.
bool OsPlatProcessRun(const char* a_szProgram, const std::vector<std::string>& a_vstrArgv,
                      const std::vector<std::string>& a_vstrEnv, int* a_piExit, std::string* a_pstrOutput,
                      int a_iTimeoutMs);

// Waits up to the time-out (ms, negative: for ever) for the child's end: true when it ended.
bool OsPlatProcessWaitEnd(const OsPlatChild& a_child, int a_iTimeoutMs);

// Reaps an ended child and closes its pidfd: its exit status (exit code, or
// 128 + signal), -1 when it could not be reaped.
int OsPlatProcessReap(OsPlatChild* a_pchild);

// Hands a child that may still run to the process-wide reaper, which reaps it
// when it ends; the pidfd is taken over.
void OsPlatProcessReapLater(OsPlatChild* a_pchild);

// Closes the parent's pipe ends.
void OsPlatProcessClosePipes(OsPlatChild* a_pchild);

// write(2) to a child's pipe: when the child has closed its end, the write
// fails with EPIPE instead of raising SIGPIPE, which would end the whole
// process. The process's signal disposition is never changed. Every write
// into a child's pipe goes through it.
ssize_t OsPlatPipeWrite(int a_iFd, const void* a_pv, size_t a_sizet);

// The user of the interactive session on this machine (the owner of a login
// on a console or graphical seat): true when one is found. Tests replace the
// answer with OsPlatSessionUserSetForTest (null restores the real lookup).
struct OsPlatSessionUser
{
    bool blFound;
    uid_t uid;
    gid_t gid;
};
bool OsPlatSessionUserGet(uid_t* a_puid, gid_t* a_pgid);
void OsPlatSessionUserSetForTest(const OsPlatSessionUser* a_psessionuser);

// One running process: pid, its short name (comm, cut to 15 bytes by the
// system), the file name and whole path of its program (links resolved;
// empty when it cannot be read, as for another user's process), and the
// file-name part of its argument 0 (empty when it cannot be read).
struct OsPlatProcessEntry
{
    uint64_t u64Pid;
    std::string strComm;
    std::string strProgram;
    std::string strExe;
    std::string strArgv0;
};

// The processes of the machine from /proc; false when the list cannot be read.
bool OsPlatProcessList(std::vector<OsPlatProcessEntry>* a_pventry);

// The short name (comm) of a process; empty when it does not exist.
std::string OsPlatProcessComm(uint64_t a_u64Pid);

// The start time of a process in seconds since 1970 (UTC); 0 on failure.
int64_t OsPlatProcessStartTime(uint64_t a_u64Pid);

// Folder of the service pid files ("<folder>/<service>.pid"): $TQV_RUNDIR, else /run.
std::string OsPlatServiceRunFolder();
