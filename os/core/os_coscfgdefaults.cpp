// Filling the configuration: the literal defaults, the items bound to the
// implementation's buffers and the log reconfigured from the items.
#include "os_coscfgimpl.h"
#include "os_coscfgkeys.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <cstdlib>
#include <cstring>

namespace
{
// Items whose value is a buffer of the implementation.
void BindDirectoryItems(COsCfgImpl* a_pimpl)
{
    struct Binding
    {
        uint32_t u32Key;
        const char* szMember;
    };
    const Binding abinding[] = {
        {OS_CFGKEY_HOMEDIRECTORY, a_pimpl->m_szHomeDirectory},
        {OS_CFGKEY_HOMENAME, a_pimpl->m_szProgramFileName},
        {OS_CFGKEY_ROOTCOMMONDIRECTORY, a_pimpl->m_szRootCommonDirectory},
        {OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED, a_pimpl->m_szSharedRootCommonDirectory},
        {OS_CFGKEY_COMMONDIRECTORY, a_pimpl->m_szCommonDirectory},
        {OS_CFGKEY_DESKTOPDIRECTORY, a_pimpl->m_szDesktopDirectory},
        {OS_CFGKEY_DESKTOPDIRECTORYSHARED, a_pimpl->m_szSharedDesktopDirectory},
        {OS_CFGKEY_USERDIRECTORY, a_pimpl->m_szUserDirectory},
        {OS_CFGKEY_DRIVERDIRECTORY, a_pimpl->m_szDriverDirectory},
        {OS_CFGKEY_ROOTPATH, a_pimpl->m_szRootWriteableDirectory},
        {OS_CFGKEY_ROOTPATHSHARED, a_pimpl->m_szSharedRootWriteableDirectory},
        {OS_CFGKEY_LOGDIRECTORY, a_pimpl->m_szLogDirectory},
        {OS_CFGKEY_USERROOTDIRECTORY, a_pimpl->m_szUserRootDirectory},
        {OS_CFGKEY_USERROOTDIRECTORYSHARED, a_pimpl->m_szSharedUserRootDirectory},
        {OS_CFGKEY_DEVICEDIRECTORYSHARED, a_pimpl->m_szSharedDeviceDirectory},
        {OS_CFGKEY_MODELDIRECTORY, a_pimpl->m_szModelDirectory},
        {OS_CFGKEY_MODELDIRECTORYREAL, a_pimpl->m_szModelDirectoryReal},
        {OS_CFGKEY_MULTIMEDIADIRECTORY, a_pimpl->m_szMultimediaDirectory},
        {OS_CFGKEY_LOCALLOWDIRECTORY, a_pimpl->m_szLocalLowDirectory},
        {OS_CFGKEY_DRIVERNAME, a_pimpl->m_szLibraryName ? a_pimpl->m_szLibraryName : a_pimpl->m_szLibraryPath},
        {OS_CFGKEY_DRIVERPATH, a_pimpl->m_szLibraryPath},
        {OS_CFGKEY_SYSTEMDIRECTORY, a_pimpl->m_szSystemDirectory},
        {OS_CFGKEY_TMPDIRECTORY, a_pimpl->m_szTmpDirectory},
    };
    for (const Binding& binding : abinding)
    {
        a_pimpl->Set(OS_CFGSECTION_MAIN, binding.u32Key, binding.szMember);
    }
}

void BindMemberItems(COsCfgImpl* a_pimpl)
{
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUG, a_pimpl->m_szLogDebug);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUGFILTER, a_pimpl->m_szLogFilter);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUGDISPLAYLENGTH, a_pimpl->m_szDebugDisplayLength);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MAJORNUM, a_pimpl->m_oscfgversion.szMajor);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MINORNUM, a_pimpl->m_oscfgversion.szMinor);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_PATCHNUM, a_pimpl->m_oscfgversion.szPatch);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_BUILDNUM, a_pimpl->m_oscfgversion.szBuild);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_DAY, a_pimpl->m_oscfgversion.szDay);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MONTH, a_pimpl->m_oscfgversion.szMonth);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_YEAR, a_pimpl->m_oscfgversion.szYear);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_UITIMEOUT, a_pimpl->m_szUiTimeout);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCESOCKETMONITORTIMEOUT, a_pimpl->m_szForceSocketMonitorTimeout);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEUSBMONITORTIMEOUT, a_pimpl->m_szForceUsbMonitorTimeout);
}
} // namespace

void COsCfgImpl::SetDefaults()
{
    if (SetDirectories(false, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "SetDirectories failed...");
        return;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "Setting configuration defaults...");
    std::memset(m_aszItem, 0, sizeof(m_aszItem));
    std::memset(m_szFileData, 0, sizeof(m_szFileData));
    for (const OsCfgDefault* pdefault = g_aoscfgdefault; pdefault->szText; ++pdefault)
    {
        Set(pdefault->u32Section, pdefault->u32Key, pdefault->szText);
    }
    BindMemberItems(this);
    OS_LOG_DBG(OS_LOG_DEBUG, "Done setting configuration defaults...");
    BindDirectoryItems(this);
    if (g_poslog)
    {
        g_poslog->Start(m_szLogFilename,
                        g_poslog->GetDebug() |
                            static_cast<int32_t>(std::strtol(Get(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUG), nullptr, 0)),
                        Get(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUGFILTER), nullptr);
    }
    Set(OS_CFGSECTION_MAIN, OS_CFGKEY_TQVLOG, m_szLogFilename);
    Set(OS_CFGSECTION_MAIN, OS_CFGKEY_CONSTINI, m_szConfigFilename);
    Set(OS_CFGSECTION_MAIN, OS_CFGKEY_CONSTINISHARED, m_szSharedConfigFilename);
    Set(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION, m_szApplication);
}
