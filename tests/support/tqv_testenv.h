// Helpers shared by the tests: a scratch folder and scoped environment values.
#pragma once

#include <functional>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with its tree
// when the object goes away.
class TqvTempDir
{
public:
    TqvTempDir();
    ~TqvTempDir();
    TqvTempDir(const TqvTempDir&) = delete;
    TqvTempDir& operator=(const TqvTempDir&) = delete;

    const std::string& Path() const { return m_strPath; }
    std::string Join(const std::string& a_strName) const { return m_strPath + "/" + a_strName; }

private:
    std::string m_strPath;
};

// Sets (or, with a null value, removes) a variable and restores the old state
// at the end of the scope.
class TqvScopedEnv
{
public:
    TqvScopedEnv(const char* a_szName, const char* a_szValue);
    ~TqvScopedEnv();
    TqvScopedEnv(const TqvScopedEnv&) = delete;
    TqvScopedEnv& operator=(const TqvScopedEnv&) = delete;

private:
    std::string m_strName;
    std::string m_strOld;
    bool m_blHadOld;
};

// Works in the folder for the scope (and returns to the folder it left), so
// that anything falling back on the current folder shows up there. A folder
// that cannot be entered throws.
class TqvScopedChdir
{
public:
    explicit TqvScopedChdir(const std::string& a_strFolder);
    ~TqvScopedChdir();
    TqvScopedChdir(const TqvScopedChdir&) = delete;
    TqvScopedChdir& operator=(const TqvScopedChdir&) = delete;

private:
    int m_iOld;
};

// Result of running a program: exit code and its standard output and error.
struct TqvRunResult
{
    int iExitCode;
    std::string strOutput;
};

// Runs the program with the arguments and extra "NAME=value" variables, no shell.
TqvRunResult TqvRun(const std::string& a_strProgram, const std::vector<std::string>& a_vstrArgs,
                    const std::vector<std::string>& a_vstrEnv);

// The whole content of a file (empty when it cannot be read).
std::string TqvReadFile(const std::string& a_strPath);

// Replaces the file's content by the text (binary, no line-end translation).
void TqvWriteFile(const std::string& a_strPath, const std::string& a_strText);

// Every path below the folder (relative, sorted), folders with a trailing "/".
std::vector<std::string> TqvListTree(const std::string& a_strRoot);

// The pieces of a text between separators (an empty text gives none).
std::vector<std::string> TqvSplit(const std::string& a_str, char a_ch);

// Polls the condition every 20 ms until it holds (true) or the time passes.
bool TqvWaitUntil(const std::function<bool()>& a_fn, int a_iTimeoutMs);
