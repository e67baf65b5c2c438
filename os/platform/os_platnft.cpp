// Running nft and reading its table listings.
#include "os_platnft.h"

#include "os_platerror.h"
#include "os_platprocess.h"

#include <unistd.h>

#include <mutex>

namespace
{
// Guards the program name below: a test may set it while another thread resolves it.
std::mutex s_mutexProgram;
std::string s_strProgramForTest;

// Cuts blanks, tabs and carriage returns at both ends. Newlines are not in the set because the
// parser has already split on them. A line of blanks only gives an empty string.
std::string Trim(const std::string& a_str)
{
    size_t sizetBegin = a_str.find_first_not_of(" \t\r");
    if (sizetBegin == std::string::npos)
    {
        return std::string();
    }
    size_t sizetEnd = a_str.find_last_not_of(" \t\r");
    return a_str.substr(sizetBegin, sizetEnd - sizetBegin + 1);
}
} // namespace

// Copies the name under the lock and releases it before the path search and the file check, so
// neither runs with the mutex held.
bool OsPlatNftResolve(std::string* a_pstrPath)
{
    std::string strProgram;
    {
        std::lock_guard<std::mutex> lock(s_mutexProgram);
        strProgram = s_strProgramForTest.empty() ? "nft" : s_strProgramForTest;
    }
    // A path with a "/" is only made absolute: whether it runs is checked here.
    if (!OsPlatProcessResolve(strProgram.c_str(), a_pstrPath) || access(a_pstrPath->c_str(), X_OK) != 0)
    {
        // A name that is not found and a file that may not be executed end in the same error,
        // whatever access() left in errno.
        OsPlatSetLastError(OS_PLAT_ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

void OsPlatNftSetProgramForTest(const char* a_szProgram)
{
    std::lock_guard<std::mutex> lock(s_mutexProgram);
    s_strProgramForTest = a_szProgram ? a_szProgram : "";
}

bool OsPlatNftRun(const std::vector<std::string>& a_vstrArgs, int* a_piExit, std::string* a_pstrOutput,
                  int a_iTimeoutMs)
{
    // Both outputs are reset first, so a failed resolve leaves an empty text and exit code -1, not
    // values from an earlier run.
    a_pstrOutput->clear();
    *a_piExit = -1;
    std::string strPath;
    if (!OsPlatNftResolve(&strPath))
    {
        return false;
    }
    // argv[0] stays "nft" even when a test program is started. Each argument remains its own
    // element, so blanks or quotes in it need no escaping.
    std::vector<std::string> vstrArgv{"nft"};
    vstrArgv.insert(vstrArgv.end(), a_vstrArgs.begin(), a_vstrArgs.end());
    return OsPlatProcessRun(strPath.c_str(), vstrArgv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, a_piExit,
                            a_pstrOutput, a_iTimeoutMs);
}

// Walks the listing line by line, remembering the chain it is in. Lines outside a chain or without
// a quoted comment yield no rule.
std::vector<OsPlatNftRule> OsPlatNftParseListing(const std::string& a_strListing)
{
    std::vector<OsPlatNftRule> vrule;
    std::string strChain;
    size_t sizetAt = 0;
    while (sizetAt < a_strListing.size())
    {
        size_t sizetEnd = a_strListing.find('\n', sizetAt);
        if (sizetEnd == std::string::npos)
        {
            sizetEnd = a_strListing.size();
        }
        std::string strLine = Trim(a_strListing.substr(sizetAt, sizetEnd - sizetAt));
        // Steps past the newline. After a last line without one this is size() + 1, which also
        // ends the loop.
        sizetAt = sizetEnd + 1;
        if (strLine.rfind("chain ", 0) == 0)
        {
            // The name starts after the 6 characters of "chain ". In "chain input {" the search
            // stops at 11, so the name is the 5 characters "input".
            size_t sizetName = strLine.find_first_of(" {", 6);
            strChain = Trim(strLine.substr(6, sizetName == std::string::npos ? std::string::npos : sizetName - 6));
            continue;
        }
        if (strLine == "}")
        {
            strChain.clear();
            continue;
        }
        static const char s_szComment[] = "comment \"";
        size_t sizetComment = strLine.find(s_szComment);
        if (strChain.empty() || sizetComment == std::string::npos)
        {
            continue;
        }
        // sizeof counts the terminating zero, hence the - 1: the text begins 9 characters after
        // the match.
        size_t sizetText = sizetComment + sizeof(s_szComment) - 1;
        // The line's last quote closes the comment. If only the opening quote exists, its position
        // is sizetText - 1 and the line is skipped; an empty comment ("") gives sizetQuote ==
        // sizetText and is kept.
        size_t sizetQuote = strLine.rfind('"');
        if (sizetQuote == std::string::npos || sizetQuote < sizetText)
        {
            continue;
        }
        OsPlatNftRule rule;
        rule.strChain = strChain;
        rule.strComment = strLine.substr(sizetText, sizetQuote - sizetText);
        rule.strText = strLine;
        vrule.push_back(rule);
    }
    return vrule;
}

bool OsPlatNftPrivileged()
{
    return geteuid() == 0;
}
