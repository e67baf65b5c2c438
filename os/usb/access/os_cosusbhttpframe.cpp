// The USB frame of the HTTP channel: request frames built from the method,
// the URL and the body; the length a device announces checked before any
// memory is taken for it; reply texts split into status and body.
#include "os_cosusbhttp.h"

#include "os_coslog.h"
#include "os_cosstring.h"

#include <cstdlib>
#include <cstring>

// Builds a request as one length-prefixed frame, and handles an incoming frame in two separate
// steps: its announced length is checked first, its text split into status and body later. The
// first four bytes hold the length, low byte first, and count the frame header as well as the
// text. The functions share no state. Building empties the output before anything can fail, so
// false comes with an empty frame, while a failed split may already have set the status.
bool OsUsbHttpFrameBuild(std::string* a_pstrFrame, const char* a_szMethod, const char* a_szUrl, const char* a_szBody,
                         uint32_t a_u32BodyLength, char a_chType)
{
    a_pstrFrame->clear();
    if (!a_szMethod || !a_szUrl)
    {
        OS_LOG(OS_LOG_ERROR, "unrecognized method...<%s>", a_szMethod ? a_szMethod : "(null)");
        return false;
    }
    std::string strText;
    if (std::strcmp(a_szMethod, "GET") == 0)
    {
        strText = std::string("GET ") + a_szUrl + " HTTP/1.1\r\nHost: USB\r\n\r\n";
    }
    else if (std::strcmp(a_szMethod, "DELETE") == 0)
    {
        strText = std::string("DELETE ") + a_szUrl + " HTTP/1.1\r\nHost: USB\r\nAccept: text/html, */*; q=0.01\r\n\r\n";
    }
    else if (std::strcmp(a_szMethod, "POST") == 0)
    {
        // A null body counts as length 0 whatever the caller passed, so Content-Length matches the
        // bytes appended below.
        const uint32_t u32Body = a_szBody ? a_u32BodyLength : 0;
        strText = std::string("POST ") + a_szUrl + " HTTP/1.1\r\nHost: USB\r\nContent-Length: " +
                  std::to_string(u32Body) + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
        if (u32Body)
        {
            strText.append(a_szBody, u32Body);
        }
    }
    else
    {
        OS_LOG(OS_LOG_ERROR, "unrecognized method...<%s>", a_szMethod);
        return false;
    }
    // Summed and checked as size_t, so the later cast to 32 bits cannot cut the length.
    const size_t sizetTotal = strText.size() + OS_USBHTTP_FRAMEHEADER;
    if (sizetTotal > OS_USBHTTP_FRAMEMAX)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...frame of %zu bytes", sizetTotal);
        return false;
    }
    char chType = a_chType;
    if (!chType)
    {
        // Type 0 asks for the default. Just GET, DELETE and POST get this far, so the first letter
        // settles it.
        chType = a_szMethod[0] == 'D' ? OS_USBHTTP_FRAME_DELETE : OS_USBHTTP_FRAME_REQUEST;
    }
    const uint32_t u32Total = static_cast<uint32_t>(sizetTotal);
    // A total of 300 is 0x12c and goes out as 2c 01 00 00.
    const char achHeader[OS_USBHTTP_FRAMEHEADER] = {
        static_cast<char>(u32Total & 0xff), static_cast<char>((u32Total >> 8) & 0xff),
        static_cast<char>((u32Total >> 16) & 0xff), static_cast<char>((u32Total >> 24) & 0xff), chType, 0, 0, 0};
    a_pstrFrame->reserve(sizetTotal);
    // The size is passed because the header holds zero bytes that would end a C string.
    a_pstrFrame->assign(achHeader, sizeof(achHeader));
    a_pstrFrame->append(strText);
    return true;
}

bool OsUsbHttpFrameLength(const uint8_t* a_pu8Header4, size_t* a_psizetTotal)
{
    // Each byte is widened before its shift; a high byte of 0x80 or more would not fit a signed
    // int.
    const size_t sizetTotal = static_cast<size_t>(a_pu8Header4[0]) | (static_cast<size_t>(a_pu8Header4[1]) << 8) |
                              (static_cast<size_t>(a_pu8Header4[2]) << 16) |
                              (static_cast<size_t>(a_pu8Header4[3]) << 24);
    *a_psizetTotal = sizetTotal;
    // The length is stored even when refused. A bare header passes here, but its empty text fails
    // in OsUsbHttpReplyParse.
    return sizetTotal >= OS_USBHTTP_FRAMEHEADER && sizetTotal <= OS_USBHTTP_FRAMEMAX;
}

bool OsUsbHttpReplyParse(const char* a_pchText, size_t a_sizetText, OsUsbHttpReplyParts* a_posusbhttpreplyparts)
{
    a_posusbhttpreplyparts->i32Status = 0;
    a_posusbhttpreplyparts->strBody.clear();
    size_t sizetLine = 0;
    int iLine = 0;
    while (sizetLine < a_sizetText)
    {
        const void* pvEnd = std::memchr(a_pchText + sizetLine, '\n', a_sizetText - sizetLine);
        if (!pvEnd)
        {
            return false; // the header part never ends
        }
        const size_t sizetEnd = static_cast<size_t>(static_cast<const char*>(pvEnd) - a_pchText);
        std::string strLine;
        for (size_t i = sizetLine; i < sizetEnd; ++i)
        {
            if (a_pchText[i] != '\r')
            {
                strLine += a_pchText[i];
            }
        }
        sizetLine = sizetEnd + 1;
        // With '\r' dropped, both "\r\n" and "\n" give the empty line that ends the headers.
        if (strLine.empty())
        {
            if (sizetLine >= a_sizetText)
            {
                return false; // nothing after the header part
            }
            a_posusbhttpreplyparts->strBody.assign(a_pchText + sizetLine, a_sizetText - sizetLine);
            return true;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> header[%d]: %.511s", iLine++, strLine.c_str());
        // A line such as "HTTP/1.1 200 OK" does not match and leaves the status as it was; a later
        // match replaces an earlier one.
        const size_t sizetStatus = strLine.find("Status: ");
        if (sizetStatus != std::string::npos)
        {
            // The code, then its reason text ("Status: 200 OK").
            const char* szEnd = nullptr;
            int32_t i32Status = 0;
            SStrToNumber(strLine.c_str() + sizetStatus + 8, 10, 0, 999, "Status", &i32Status, &szEnd);
            a_posusbhttpreplyparts->i32Status = i32Status;
        }
    }
    return false;
}
