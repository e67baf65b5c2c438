// The split-stream reader on any file content: it reads nothing outside its
// buffers, a success leaves a file of exactly the size it reports and the
// source behind what it read, and a failure leaves the old destination file
// as it was with nothing else in its folder. The input, written as a stream
// by the writer with either method, reads back to itself.
#include "os_cosfilecompress.h"
#include "os_cosfilesplit.h"
#include "tqv_fuzzfolder.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// An abort is what the fuzzer records as a crash. Unlike assert, the argument is evaluated in
// every build, so calls with side effects may stand inside Check.
void Check(bool a_bl)
{
    if (!a_bl)
    {
        std::abort();
    }
}

const std::string& Folder()
{
    return TqvFuzzFolder("tqv_fuzz_split");
}

// An empty input passes, since fwrite then returns 0, equal to the size. The close is checked too,
// because buffered bytes may fail to reach the file only at that point.
void WriteFile(const std::string& a_strPath, const void* a_pv, size_t a_sizet)
{
    FILE* pfile = std::fopen(a_strPath.c_str(), "wb");
    Check(pfile != nullptr);
    Check(std::fwrite(a_pv, 1, a_sizet, pfile) == a_sizet);
    Check(std::fclose(pfile) == 0);
}

// A file that cannot be opened reads as empty, so a destination that vanished fails the comparison
// with "old".
std::string ReadFile(const std::string& a_strPath)
{
    std::string str;
    FILE* pfile = std::fopen(a_strPath.c_str(), "rb");
    if (!pfile)
    {
        return str;
    }
    char ach[65536];
    for (size_t sizet; (sizet = std::fread(ach, 1, sizeof(ach), pfile)) > 0;)
    {
        str.append(ach, sizet);
    }
    std::fclose(pfile);
    return str;
}

// Hidden names count as well; just the "." and ".." entries are left out.
size_t CountEntries(const std::string& a_strFolder)
{
    size_t sizet = 0;
    DIR* pdir = opendir(a_strFolder.c_str());
    Check(pdir != nullptr);
    while (dirent* pdirent = readdir(pdir))
    {
        sizet += std::strcmp(pdirent->d_name, ".") != 0 && std::strcmp(pdirent->d_name, "..") != 0;
    }
    closedir(pdir);
    return sizet;
}

// Either outcome is acceptable for arbitrary bytes; what is checked is the state each one leaves
// behind.
void ReadDamaged(const uint8_t* a_pu8, size_t a_sizet)
{
    const std::string strStream = Folder() + "/stream";
    const std::string strDest = Folder() + "/dest";
    WriteFile(strStream, a_pu8, a_sizet);
    // Known content in the destination makes a failed read that touched it visible.
    WriteFile(strDest, "old", 3);
    COsFile osfile;
    Check(osfile.Open(strStream.c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) ==
          OS_STS_SUCCESS);
    uint64_t u64Size = 0;
    if (OsFileSplitRead(strDest.c_str(), &u64Size, &osfile, nullptr, nullptr) == OS_STS_SUCCESS)
    {
        struct stat st = {};
        uint64_t u64Position = 0;
        Check(stat(strDest.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == u64Size);
        // The position may stop short of the end, as bytes can follow the stream, but it may not
        // lie beyond the input's size.
        Check(osfile.GetFilePointer64(&u64Position) == OS_STS_SUCCESS && u64Position <= a_sizet);
    }
    else
    {
        Check(ReadFile(strDest) == "old");
    }
    osfile.Close();
    // Exactly the stream and the destination may remain; a leftover temporary file would make it
    // 3. This depends on the folder being empty at the start, hence the unlinks here and in
    // RoundTrip.
    Check(CountEntries(Folder()) == 2);
    unlink(strStream.c_str());
    unlink(strDest.c_str());
}

void RoundTrip(const uint8_t* a_pu8, size_t a_sizet, uint32_t a_u32Method)
{
    const std::string strInput = Folder() + "/input";
    const std::string strStream = Folder() + "/stream";
    const std::string strBack = Folder() + "/back";
    WriteFile(strInput, a_pu8, a_sizet);
    COsFile osfile;
    Check(osfile.Open(strStream.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READ) ==
          OS_STS_SUCCESS);
    uint64_t u64Written = 0;
    Check(OsFileSplitWrite(&osfile, &u64Written, strInput.c_str(), a_u32Method, nullptr, nullptr) == OS_STS_SUCCESS);
    // The same handle is used for writing and reading, so it must go back to the start first.
    Check(osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) == OS_STS_SUCCESS);
    uint64_t u64Size = 0;
    Check(OsFileSplitRead(strBack.c_str(), &u64Size, &osfile, nullptr, nullptr) == OS_STS_SUCCESS);
    uint64_t u64Position = 0;
    // The reader has to consume exactly the bytes the writer reported, neither leaving a tail nor
    // running past it.
    Check(osfile.GetFilePointer64(&u64Position) == OS_STS_SUCCESS && u64Position == u64Written);
    osfile.Close();
    // The expected string is built with an explicit length, so zero bytes in the input are
    // compared too.
    Check(u64Size == a_sizet && ReadFile(strBack) == std::string(reinterpret_cast<const char*>(a_pu8), a_sizet));
    unlink(strInput.c_str());
    unlink(strStream.c_str());
    unlink(strBack.c_str());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    ReadDamaged(a_pu8Data, a_sizetData);
    // The size test comes first, so byte 0 of an empty input is not read and PackBits is used.
    // Otherwise the low bit decides: 3 selects BWT, 2 selects PackBits.
    RoundTrip(a_pu8Data, a_sizetData, a_sizetData && (a_pu8Data[0] & 1) ? OS_COMPRESS_BWT : OS_COMPRESS_PACKBITS);
    return 0;
}
