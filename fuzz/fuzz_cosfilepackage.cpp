// The package reader on any bytes: listing and extracting a package into a
// scratch folder never crashes, never reads or writes outside its buffers,
// and never leaves anything outside the destination but the listing.
#include "os_cosfile.h"
#include "os_cosfilepackage.h"
#include "tqv_fuzzfolder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    static const fs::path s_pathRoot(TqvFuzzFolder("tqv_fuzz_package"));
    fs::path pathPackage = s_pathRoot / "in.pkg";
    fs::path pathDestination = s_pathRoot / "dest";
    {
        std::ofstream stream(pathPackage, std::ios::binary | std::ios::trunc);
        stream.write(reinterpret_cast<const char*>(a_pu8Data), static_cast<std::streamsize>(a_sizetData));
    }
    fs::create_directory(pathDestination);
    OsFilePackageExtract(pathDestination.c_str(), pathPackage.c_str(), false, nullptr, true);
    for (const fs::directory_entry& entry : fs::directory_iterator(s_pathRoot))
    {
        std::string strName = entry.path().filename().string();
        if (strName != "in.pkg" && strName != "dest" && strName != OS_PACKAGE_DUMPFILE)
        {
            std::abort(); // something landed beside the destination
        }
    }
    std::error_code ec;
    fs::remove_all(pathDestination, ec);
    return 0;
}
