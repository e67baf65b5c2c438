/*
 * Writes a stub module file, creating its folders first, and then attaches the given configuration
 * text to it as a resource.
 */
#include "tqv_devicelibrary.h"

#include "os_cosresource.h"
#include "tqv_testenv.h"

#include <filesystem>
#include <system_error>

bool TqvWriteDeviceLibrary(const std::string& a_strPath, const std::string& a_strConfig)
{
    std::error_code errorcode;
    std::filesystem::create_directories(std::filesystem::path(a_strPath).parent_path(), errorcode);
    // The literal is split because an E right after \x7f would be read as part of the hex escape.
    TqvWriteFile(a_strPath, "\x7f" "ELF not really a library");
    COsResource osresource;
    return osresource.FileResource(a_strPath.c_str(), "DEVICECONFIG", OS_RESOURCE_TYPE_RCDATA,
                                   static_cast<uint32_t>(a_strConfig.size()), const_cast<char*>(a_strConfig.data()),
                                   true, nullptr) == OS_STS_SUCCESS;
}
