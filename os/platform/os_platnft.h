// nftables through its command line: the "nft" program started from an
// argument vector (never a shell), and the listing of a table read back into
// its rules' chains and comments.
#pragma once

#include <string>
#include <vector>

// The nft program: its absolute path from PATH (or the one a test set);
// false with the last error set when there is none.
bool OsPlatNftResolve(std::string* a_pstrPath);
// Test seam: the program to run instead (null: "nft" from PATH again).
void OsPlatNftSetProgramForTest(const char* a_szProgram);

// Runs nft with the arguments (argv[0] excluded). True when it ran; its exit
// code and what it wrote to standard output and error (together) are given
// back. Waits at most a_iTimeoutMs, then kills it (and returns false).
bool OsPlatNftRun(const std::vector<std::string>& a_vstrArgs, int* a_piExit, std::string* a_pstrOutput,
                  int a_iTimeoutMs = 10000);

// Writes the whole rule set as JSON ("nft -j list ruleset") into a new file:
// the program's standard output is the file's descriptor, no shell and no
// text of the path reach a command line. The file a_szName is created
// exclusively in the folder open at a_iFolder (reached by the caller without
// following a link: the log folder lies in the open tree), never through a
// link; false when nft is missing, failed or ran too long (the file may then
// hold part of a report or nothing).
bool OsPlatNftReportToFile(int a_iFolder, const char* a_szName, int a_iTimeoutMs = 10000);

// A rule of a listing: the chain it is in and its comment (without quotes).
struct OsPlatNftRule
{
    std::string strChain;
    std::string strComment;
    std::string strText; // the rule's line, trimmed
};
// Reads "nft list table" output: every rule line with a comment.
std::vector<OsPlatNftRule> OsPlatNftParseListing(const std::string& a_strListing);

// True when this process may change the rules (it runs as root).
bool OsPlatNftPrivileged();
