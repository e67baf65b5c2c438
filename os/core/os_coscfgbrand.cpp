// The brand texts: the company folder name and the company's names, taken
// from TQV_COMPANYNAMESHORT or from the program's "BRAND" resource.
#include "os_coscfgimpl.h"
#include "os_coslog.h"
#include "os_cosresource.h"
#include "os_cosstring.h"
#include "os_cosxmlvalue.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace
{
// The product family named together with the company name of a brand.
constexpr char s_szBrandProductFamily[] = "Lumetra Imaging";

// Copies the "BRAND" resource of the services' own module into the buffer
// (cut to fit, terminated) and returns its full size; 0 when there is none.
size_t BrandRead(char* a_szOut, size_t a_sizetOut)
{
    COsResource osresource;
    // On failure the output buffer is left untouched, so the caller has to go by the returned 0.
    if (osresource.Open(OS_RESOURCE_LOCAL, "BRAND", OS_RESOURCE_TYPE_RCDATA) != OS_STS_SUCCESS)
    {
        return 0;
    }
    size_t sizetBrand = osresource.GetSize();
    // One byte is kept back for the terminator; a buffer size of 0 would wrap around here.
    size_t sizetCopy = std::min(sizetBrand, a_sizetOut - 1);
    std::memcpy(a_szOut, osresource.GetData(), sizetCopy);
    a_szOut[sizetCopy] = 0;
    // The full size, not the copied one, lets the caller notice a cut.
    return sizetBrand;
}
} // namespace

EOSSTS COsCfgImpl::BrandLoad()
{
    // The variable is read straight into the folder name, so a value given there serves as folder
    // and as both company names.
    if (GetEnv("TQV_COMPANYNAMESHORT", "", sizeof(m_szRootDirectory), m_szRootDirectory, false) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "TQV_COMPANYNAMESHORT unusable...");
        return OS_STS_FAILURE;
    }
    // A name from the environment ends the work here: the resource is not read, and the service
    // name and the other brand texts are not set by this call.
    if (m_szRootDirectory[0])
    {
        SStrNcpy(m_szCompanyName, sizeof(m_szCompanyName), m_szRootDirectory, sizeof(m_szCompanyName) - 1);
        SStrNcpy(m_szCompanyNameShort, sizeof(m_szCompanyNameShort), m_szRootDirectory,
                 sizeof(m_szCompanyNameShort) - 1);
        return OS_STS_SUCCESS;
    }
    // Set before the resource is read, so it stands when there is no brand or when the brand has
    // no short name.
    SStrCpy(m_szRootDirectory, sizeof(m_szRootDirectory), "tqv_tarvo");
    size_t sizetBrand = BrandRead(m_szBrand, sizeof(m_szBrand));
    if (!sizetBrand)
    {
        return OS_STS_SUCCESS;
    }
    // A size equal to the buffer already counts as too small, because the terminator takes the
    // last byte. Loading goes on with the cut text.
    if (sizetBrand >= sizeof(m_szBrand))
    {
        OS_LOG(OS_LOG_WARNING, "m_szBrand too small...");
    }
    m_szBrand[sizeof(m_szBrand) - 1] = 0;

    // Ties a pair of markers to the member that receives the text between them; the member's
    // address also identifies the row in the loop below.
    struct Element
    {
        const char* szOpen;
        const char* szClose;
        char* szMember;
        size_t sizetMember;
    };
    const Element aelement[] = {
        {"<companyname>", "</companyname>", m_szCompanyName, sizeof(m_szCompanyName)},
        {"<companynameshort>", "</companynameshort>", m_szCompanyNameShort, sizeof(m_szCompanyNameShort)},
        {"<copyright>", "</copyright>", m_szCopyright, sizeof(m_szCopyright)},
        {"<productname>", "</productname>", m_szProductName, sizeof(m_szProductName)},
        {"<urlcompany>", "</urlcompany>", m_szUrlCompany, sizeof(m_szUrlCompany)},
        {"<urlsupport>", "</urlsupport>", m_szUrlSupport, sizeof(m_szUrlSupport)},
        {"<urlsupportmodel>", "</urlsupportmodel>", m_szUrlSupportModel, sizeof(m_szUrlSupportModel)},
        {"<macmfgidentity>", "</macmfgidentity>", m_szMacMfgIdentity, sizeof(m_szMacMfgIdentity)},
    };
    for (const Element& element : aelement)
    {
        char szValue[255];
        // An absent or empty element is skipped, so the member keeps what it held.
        if (!OsXmlGetValue(static_cast<const char*>(m_szBrand), element.szOpen, element.szClose, szValue,
                           sizeof(szValue), false) ||
            !szValue[0])
        {
            continue;
        }
        SStrNcpy(element.szMember, element.sizetMember, szValue, element.sizetMember - 1);
        // Compares addresses, not texts: it asks whether this row is the company name. The product
        // family is thus set only when the brand names a company.
        if (element.szMember == m_szCompanyName)
        {
            SStrCpy(m_szProductFamily, sizeof(m_szProductFamily), s_szBrandProductFamily);
        }
        else if (element.szMember == m_szCompanyNameShort)
        {
            // The short name doubles as the folder name, except that "Tarvo" in any letter case
            // maps to the default folder.
            SStrCpy(m_szRootDirectory, sizeof(m_szRootDirectory),
                    strcasecmp(szValue, "Tarvo") == 0 ? "tqv_tarvo" : szValue);
        }
    }
    // The service name: the company name without blanks, commas and points, lower-cased.
    char szService[sizeof(m_szServiceName)] = {};
    size_t sizetService = 0;
    // "Acme Co., Ltd." becomes "acmecoltd" and then "acmecoltdscanner". The bound leaves one byte
    // of the zeroed buffer as terminator.
    for (const char* sz = m_szCompanyName; *sz && sizetService + 1 < sizeof(szService); ++sz)
    {
        if (*sz != ' ' && *sz != ',' && *sz != '.')
        {
            // The cast to unsigned char is needed because std::tolower is undefined for negative
            // values, which bytes above 127 can be where char is signed.
            szService[sizetService++] = static_cast<char>(std::tolower(static_cast<unsigned char>(*sz)));
        }
    }
    // With an empty company name the result is plain "scanner".
    SStrPrintf(m_szServiceName, sizeof(m_szServiceName), "%sscanner", szService);
    return OS_STS_SUCCESS;
}
