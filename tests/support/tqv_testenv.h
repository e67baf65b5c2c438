// Helpers shared by the tests: a scratch folder and scoped environment values.
#pragma once

#include "os_coscfg.h"

#include <cstdint>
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
// Sets a configuration item for the scope and puts the earlier text back at
// its end. The configuration keeps the pointer, so the text lives here.
class TqvScopedCfgItem
{
public:
    TqvScopedCfgItem(uint32_t a_u32Section, uint32_t a_u32Key, std::string a_strText)
        : m_u32Section(a_u32Section), m_u32Key(a_u32Key), m_strText(std::move(a_strText)),
          m_szOld(g_poscfg->Get(a_u32Section, a_u32Key))
    {
        g_poscfg->Set(m_u32Section, m_u32Key, m_strText.c_str());
    }
    ~TqvScopedCfgItem()
    {
        if (g_poscfg)
        {
            g_poscfg->Set(m_u32Section, m_u32Key, m_szOld);
        }
    }
    TqvScopedCfgItem(const TqvScopedCfgItem&) = delete;
    TqvScopedCfgItem& operator=(const TqvScopedCfgItem&) = delete;

private:
    uint32_t m_u32Section;
    uint32_t m_u32Key;
    std::string m_strText;
    const char* m_szOld;
};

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
