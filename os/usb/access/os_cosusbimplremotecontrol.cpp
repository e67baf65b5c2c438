// The device object's side of remote control: the public request and the
// interrupt thread's pause check, both through the object's controller
// (COsUsbRemote, os_cosusbremote.h).
#include "os_cosusbimpl.h"

#include "os_coslog.h"

// Adds the object's WIA state to the request. When it is set, the controller answers pause and
// resume with success and does nothing.
EOSSTS COsUsbImpl::RemoteControl(uint32_t a_ulVid, uint32_t a_ulPid, const char* a_szSerialNumber,
                                 int32_t a_eosusbpipe, int32_t a_eosusbremotecontrol, uint32_t a_ulSize,
                                 void* a_pvData)
{
    return m_osusbremote.Control(a_ulVid, a_ulPid, a_szSerialNumber, a_eosusbpipe, a_eosusbremotecontrol, a_ulSize,
                                 a_pvData, m_osusbopen.blWia != 0);
}

// Carries out whichever operation it is given, a pause as well as a resume. Pipes opened without
// the pause flag are skipped as success.
EOSSTS COsUsbImpl::RemoteResume(OsUsbInfo* a_posusbinfo, int32_t a_eosusbpipe, int32_t a_i32Operation)
{
    // The range tests must come before the flag test, which uses the pipe as an array index.
    if (!a_posusbinfo || a_eosusbpipe <= OS_USBPIPE_UNDEFINED || a_eosusbpipe >= OS_USBPIPE_LAST ||
        !(m_osusbopen.aosusbopenpipe[a_eosusbpipe].ulFlags & OS_USBPIPEFLAGS_PAUSE) || m_osusbopen.blWia)
    {
        return OS_STS_SUCCESS;
    }
    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> RemoteControl...");
    EOSSTS eossts = RemoteControl(a_posusbinfo->osusbfind.lVid, a_posusbinfo->osusbfind.lPid,
                                  a_posusbinfo->osusbfind.szSerialNumber, a_eosusbpipe, a_i32Operation, 0, nullptr);
    // A failed resume is noted here, but the caller still gets the status.
    if (eossts != OS_STS_SUCCESS && a_i32Operation == OS_USBREMOTECONTROL_RESUME)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> RemoteControl(resume) failed, continuing anyways...");
    }
    return eossts;
}
