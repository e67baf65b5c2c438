// OsUsbUserImageToPng: the user's picture as the small PNG the scanner's
// panel shows. The picture path comes from a file any user may write, so the
// file is read only when it is a regular picture file under the size cap,
// and its kind is taken from its first bytes.
#include "os_cosusbhttp.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platfilereplace.h"
#include "os_platimage.h"

#include <cerrno>
#include <cstring>

namespace
{
// Result codes logged with each failure, as the imaging road reports them.
constexpr uint32_t HR_FAIL = 0x80004005u;
constexpr uint32_t HR_COMPONENTNOTFOUND = 0x88982f50u; // no decoder for the data
constexpr uint32_t HR_BADIMAGE = 0x88982f60u;           // the data is not a usable picture
constexpr uint32_t HR_OUTOFMEMORY = 0x8007000eu;
} // namespace

bool OsUsbUserImageToPng(char* a_szResult, size_t a_sizetResult, uint32_t a_u32Width, uint32_t a_u32Height,
                         const char* a_szSource)
{
    if (!a_szResult || a_sizetResult == 0 || !a_szSource)
    {
        return false;
    }
    a_szResult[0] = '\0';
    std::string strData;
    std::string strWhy;
    eosplatimagekind eosplatimagekindSource = OS_PLATIMAGE_NONE;
    if (!OsPlatImageReadFile(a_szSource, OS_PLATIMAGE_MAXFILE, &strData, &eosplatimagekindSource, &strWhy))
    {
        OS_LOG(OS_LOG_ERROR, "CreateDecoderFromFilename failed...%x <%s> (%s)", HR_COMPONENTNOTFOUND, a_szSource,
               strWhy.c_str());
        return false;
    }
    if (eosplatimagekindSource == OS_PLATIMAGE_PNG)
    {
        SStrCpy(a_szResult, a_sizetResult, a_szSource);
        return a_szResult[0] != '\0';
    }

    // The result path, reported even when a later step fails.
    const char* szLogDirectory = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY) : nullptr;
    if (!szLogDirectory || !*szLogDirectory)
    {
        OS_LOG(OS_LOG_ERROR, "CreateStream failed...%x <%s> (no LogDirectory)", HR_FAIL, a_szSource);
        return false;
    }
    std::string strResult = std::string(szLogDirectory) + "/user.png";
    if (strResult.size() >= a_sizetResult || strResult.size() >= OS_PATH_SIZE)
    {
        OS_LOG(OS_LOG_ERROR, "CreateStream failed...%x <%s> (path too long)", HR_FAIL, a_szSource);
        return false;
    }
    std::memcpy(a_szResult, strResult.c_str(), strResult.size() + 1);

    OsPlatImageRgb osplatimagergbSource;
    if (!OsPlatImageDecode(strData.data(), strData.size(), &osplatimagergbSource, &strWhy))
    {
        OS_LOG(OS_LOG_ERROR, "CreateDecoderFromFilename failed...%x <%s> (%s)", HR_BADIMAGE, a_szSource,
               strWhy.c_str());
        return false;
    }
    OsPlatImageRgb osplatimagergbScaled;
    if (!OsPlatImageScale(osplatimagergbSource, a_u32Width, a_u32Height, &osplatimagergbScaled))
    {
        OS_LOG(OS_LOG_ERROR, "CreateBitmapScaler failed...%x <%s>", HR_FAIL, a_szSource);
        return false;
    }
    std::string strPng;
    if (!OsPlatImageEncodePng(osplatimagergbScaled, &strPng, &strWhy))
    {
        OS_LOG(OS_LOG_ERROR, "CreateEncoder failed...%x <%s> (%s)", HR_OUTOFMEMORY, a_szSource, strWhy.c_str());
        return false;
    }
    COsPlatFileReplace osplatfilereplace;
    if (!OsFileReplaceBegin(&osplatfilereplace, a_szResult, 0644))
    {
        OS_LOG(OS_LOG_ERROR, "CreateStream failed...%x <%s> (%s)", HR_FAIL, a_szSource, std::strerror(errno));
        return false;
    }
    if (!osplatfilereplace.WriteAll(strPng.data(), strPng.size()) || !osplatfilereplace.Commit())
    {
        OS_LOG(OS_LOG_ERROR, "Commit failed...%x <%s> (%s)", HR_FAIL, a_szSource, std::strerror(errno));
        return false;
    }
    return true;
}
