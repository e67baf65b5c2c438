/*
 * Implements the scratch folder, the scoped environment and working folder, the program runner and
 * the small file, text and polling helpers that tests share. The scoped classes save the old state
 * in the constructor and put it back in the destructor, so nested scopes must end in reverse
 * order. TqvRun starts a program without a shell, collects its output through one pipe until that
 * closes, and only then reaps it. Setup failures there and in the constructors for folders throw,
 * whereas the file helpers report nothing.
 */
#include "tqv_testenv.h"

#include "os_platenv.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

TqvTempDir::TqvTempDir()
{
    std::string strTemplate = (std::filesystem::temp_directory_path() / "tqvtest.XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable copy with its
    // own terminating zero.
    std::vector<char> vchPath(strTemplate.begin(), strTemplate.end());
    vchPath.push_back(0);
    if (!mkdtemp(vchPath.data()))
    {
        throw std::runtime_error("mkdtemp failed");
    }
    m_strPath = vchPath.data();
}

TqvTempDir::~TqvTempDir()
{
    // With the error code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
}

TqvScopedEnv::TqvScopedEnv(const char* a_szName, const char* a_szValue) : m_strName(a_szName)
{
    // The old value has to be read before the new one is set. The flag keeps "was not set" apart
    // from "was empty", so the destructor can remove the variable again.
    m_blHadOld = OsPlatEnvGet(a_szName, &m_strOld);
    OsPlatEnvSet(a_szName, a_szValue);
}

TqvScopedEnv::~TqvScopedEnv()
{
    OsPlatEnvSet(m_strName.c_str(), m_blHadOld ? m_strOld.c_str() : nullptr);
}

TqvScopedChdir::TqvScopedChdir(const std::string& a_strFolder)
    : m_iOld(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (m_iOld < 0 || chdir(a_strFolder.c_str()) != 0)
    {
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here.
        if (m_iOld >= 0)
        {
            close(m_iOld);
        }
        throw std::runtime_error("cannot work in " + a_strFolder);
    }
}

TqvScopedChdir::~TqvScopedChdir()
{
    if (fchdir(m_iOld) != 0)
    {
        std::abort(); // the next tests would run in the wrong folder
    }
    close(m_iOld);
}

TqvRunResult TqvRun(const std::string& a_strProgram, const std::vector<std::string>& a_vstrArgs,
                    const std::vector<std::string>& a_vstrEnv)
{
    int aiPipe[2];
    // Close-on-exec keeps the two original pipe ends out of the child; the copies made by dup2 for
    // its output and error do not carry the flag.
    if (pipe2(aiPipe, O_CLOEXEC) != 0)
    {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> vstrEnv = OsPlatEnvBlock();
    for (const std::string& strExtra : a_vstrEnv)
    {
        std::string strName = strExtra.substr(0, strExtra.find('='));
        // Comparing with the "=" included replaces only the same name: "A=2" drops "A=1" but keeps
        // "AB=1". Of two extras with one name, the later wins.
        vstrEnv.erase(std::remove_if(vstrEnv.begin(), vstrEnv.end(),
                                     [&](const std::string& a_str) { return a_str.rfind(strName + "=", 0) == 0; }),
                      vstrEnv.end());
        vstrEnv.push_back(strExtra);
    }
    std::vector<char*> vszArgv{const_cast<char*>(a_strProgram.c_str())};
    for (const std::string& str : a_vstrArgs)
    {
        vszArgv.push_back(const_cast<char*>(str.c_str()));
    }
    vszArgv.push_back(nullptr);
    // These pointers refer into the strings of vstrEnv, so that vector must be complete by now and
    // stay unchanged until the spawn.
    std::vector<char*> vszEnvp;
    for (std::string& str : vstrEnv)
    {
        vszEnvp.push_back(str.data());
    }
    vszEnvp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, aiPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, aiPipe[1], 2);
    pid_t pid = 0;
    int iError = posix_spawn(&pid, a_strProgram.c_str(), &actions, nullptr, vszArgv.data(), vszEnvp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end, the read loop below would never see the end of the
    // output.
    close(aiPipe[1]);
    if (iError != 0)
    {
        close(aiPipe[0]);
        throw std::runtime_error("posix_spawn failed: " + a_strProgram);
    }
    TqvRunResult result{-1, std::string()};
    char achBuffer[4096];
    ssize_t ssRead;
    // Reading comes before waitpid: a child that fills the pipe blocks until someone reads, and
    // waiting first would then hang both.
    while ((ssRead = read(aiPipe[0], achBuffer, sizeof(achBuffer))) > 0)
    {
        result.strOutput.append(achBuffer, static_cast<size_t>(ssRead));
    }
    close(aiPipe[0]);
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    // A program ended by a signal has no exit code and keeps -1.
    result.iExitCode = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    return result;
}

std::vector<std::string> TqvSplit(const std::string& a_str, char a_ch)
{
    std::vector<std::string> vstr;
    std::stringstream stream(a_str);
    // Empty pieces between separators are kept, but a trailing separator adds none: "a,,b," gives
    // "a", "" and "b".
    for (std::string strItem; std::getline(stream, strItem, a_ch);)
    {
        vstr.push_back(strItem);
    }
    return vstr;
}

std::vector<std::string> TqvListTree(const std::string& a_strRoot)
{
    std::vector<std::string> vstr;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list, and an error on the way ends the walk
    // with the paths found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(a_strRoot, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    {
        // Lexical: a link is listed under its own name, never resolved.
        std::string strRelative = it->path().lexically_relative(a_strRoot).string();
        // is_directory follows links, so the second test keeps a link to a folder from getting the
        // slash.
        if (it->is_directory() && !it->is_symlink())
        {
            strRelative += "/";
        }
        vstr.push_back(strRelative);
    }
    std::sort(vstr.begin(), vstr.end());
    return vstr;
}

std::string TqvReadFile(const std::string& a_strPath)
{
    // Through the stream buffer in blocks: large files stay quick under the sanitizers.
    std::ifstream stream(a_strPath, std::ios::binary);
    std::ostringstream ostringstream;
    if (stream)
    {
        ostringstream << stream.rdbuf();
    }
    return ostringstream.str();
}

void TqvWriteFile(const std::string& a_strPath, const std::string& a_strText)
{
    std::ofstream(a_strPath, std::ios::binary | std::ios::trunc) << a_strText;
}

bool TqvWaitUntil(const std::function<bool()>& a_fn, int a_iTimeoutMs)
{
    const auto timepointEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
    // The condition is tested before the clock, so it runs at least once even with a time of 0.
    while (!a_fn())
    {
        if (std::chrono::steady_clock::now() > timepointEnd)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
