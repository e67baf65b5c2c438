// The device configuration a family library carries as its "DEVICECONFIG"
// resource, and whether it declares the scanner service.
#include "os_cosusb.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosusbnew.h"
#include "os_cosxmlvalue.h"

#include <cstring>

namespace
{
// Searched for as exact bytes, so other letter case or blanks around the value do not count as a
// declaration.
constexpr char OS_USB_SERVICEMARKER[] = "<vqscannerservice>true</vqscannerservice>";

char* EmptyText()
{
    return static_cast<char*>(OS_MEM_ALLOC(1));
}
} // namespace

// Returns a text the caller owns and frees with OS_MEM_FREE. A resource that cannot be opened is
// answered through EmptyText, so null is left for the case where even that allocation fails.
char* OsUsbDeviceConfig(const char* a_szModule)
{
    // A null or empty module name selects the resource of the local module.
    const char* szModule = a_szModule && a_szModule[0] ? a_szModule : OS_RESOURCE_LOCAL;
    COsResource* posresource = OS_USB_NEW(COsResource, "COsResource");
    if (!posresource)
    {
        OS_LOG(OS_LOG_ERROR, "Open failed...<%s>", szModule);
        return EmptyText();
    }
    if (posresource->Open(szModule, "DEVICECONFIG", OS_RESOURCE_TYPE_RCDATA) != OS_STS_SUCCESS)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "Open failed...<%s>", szModule);
        OS_USB_DELETE(posresource);
        return EmptyText();
    }
    uint32_t u32Size = posresource->GetSize();
    // The extra byte holds the terminator, since the resource size is not taken to include one.
    char* szText = static_cast<char*>(OS_MEM_ALLOC(static_cast<size_t>(u32Size) + 1));
    if (!szText)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...<%s>", szModule);
        OS_USB_DELETE(posresource);
        return EmptyText();
    }
    // The data is copied out before the resource object is deleted, so the returned text does not
    // depend on it.
    std::memcpy(szText, posresource->GetData(), u32Size);
    szText[u32Size] = 0;
    OS_USB_DELETE(posresource);
    return szText;
}

// When a_pszConfig is given, the text is handed over even if the answer is false, and the caller
// must free it. It is null only if no text could be allocated.
bool OsUsbDeviceConfigUsesService(const char* a_szLibrary, char** a_pszConfig)
{
    if (a_pszConfig)
    {
        *a_pszConfig = nullptr;
    }
    const char* szLibrary = a_szLibrary ? a_szLibrary : "";
    char* szText = OsUsbDeviceConfig(a_szLibrary);
    if (!szText)
    {
        OS_LOG(OS_LOG_ERROR, "OsUsbDeviceConfig failed...<%s>", szLibrary);
        return false;
    }
    if (szText[0])
    {
        // Source and destination are the same buffer, so the device list value is extracted in
        // place and the marker search below runs on the result.
        OsXmlGetValue(szText, "<devdevicelist>", "</devdevicelist>", szText, 0, true);
    }
    bool blUses = std::strstr(szText, OS_USB_SERVICEMARKER) != nullptr;
    if (blUses)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> Device DLL uses vqscannerservice...<%s>", szLibrary);
    }
    else
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> Device DLL doesn't use vqscannerservice...<%s>", szLibrary);
    }
    if (a_pszConfig)
    {
        *a_pszConfig = szText;
    }
    else
    {
        OS_MEM_FREE(szText);
    }
    return blUses;
}
