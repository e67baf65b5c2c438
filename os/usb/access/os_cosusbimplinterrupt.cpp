// The interrupt thread of a USB device ("InterruptThread") and its
// procedure, shared with network devices (whose thread body lives with the
// network open).
//
// The thread sleeps on its wake event until IoctlUsb hands it an interrupt
// request (m_osusbinterrupt, written and read under m_mutexInterruptHandOver).
// It then pauses the other process's use of the pipe, reports that it
// serves the request (m_blInterruptAccepted) and keeps a wait on the
// interrupt pipe out, one after another: the data reach the client through
// the pipe's kind-1 callback that LocalDeviceIoControl raises. The wait
// ends with:
//   - a time-out (also after a suspend of the computer): issued again;
//   - the device going away (7): the connection change closed the pipes and
//     told the client; every 500 ms the thread looks whether the device is
//     back and the client said DeviceIsReady (then the wait is issued
//     again), whether the request was cancelled, or whether the device closes;
//   - a cancel (8): the request ends and the thread sleeps again;
//   - any other failure, or a stop: the thread ends, a failure with a last
//     kind-1 callback carrying the error mark.
// A callback may close the device on this very thread: the thread looks at
// m_vblIsClosing after every wait and touches no pipe once it is set.
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctl.h"
#include "os_cosusbimplioctlpipe.h"

#include "os_coslog.h"
#include "os_costhread.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr uint32_t OFFLINE_POLL_MS = 500;
constexpr int32_t DUMP_MAX_BYTES = 69;
} // namespace

int32_t OsUsbInterruptThreadFriend(COsThread* a_posthread)
{
    OsUsbInterrupt* posusbinterrupt = a_posthread ? static_cast<OsUsbInterrupt*>(a_posthread->GetArg()) : nullptr;
    COsUsbImpl* posusbimpl =
        posusbinterrupt && posusbinterrupt->posusb ? posusbinterrupt->posusb->m_posusbimpl : nullptr;
    if (!posusbimpl || !posusbimpl->m_posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "event>>> OsUsbInterruptThreadFriend bad argument...");
        return OS_STS_FAILURE;
    }
    const int32_t i32Wire = posusbimpl->m_posusbinfo->osusbfind.eosusbwire;
    switch (i32Wire)
    {
        case OS_USBWIRE_USB:
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> OsUsbInterruptThreadFriend running on USB...");
            return posusbimpl->InterruptThread(a_posthread);
        case OS_USBWIRE_ETHER:
        case OS_USBWIRE_WIFI:
        case OS_USBPIPE_STATICIP:
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> OsUsbInterruptThreadFriend running on ether, wifi, or staticip...");
            return posusbimpl->InterruptThreadSocket(a_posthread);
        default:
        {
            OS_LOG(OS_LOG_ERROR, "event>>> bad wire...%d", i32Wire);
            // The opener waits for the thread to report: it did, and ends.
            posusbimpl->InterruptFlagSet(&posusbimpl->m_blInterruptThreadUp, 1);
            return OS_STS_FAILURE;
        }
    }
}

EOSSTS COsUsbImpl::InterruptThread(COsThread* a_posthread)
{
    OsUsbInfo osusbinfoCopy{};
    if (!InterruptThreadBegin(a_posthread, &osusbinfoCopy))
    {
        return OS_STS_FAILURE;
    }
    // The pipe's cancel event outlives a reconnection (only a complete close,
    // which stops this thread first, closes it).
    COsPlatUsbEvent* peventCancel = OsUsbPipeEvent(m_posusbinfo->ahCancelEvent, OS_USBPIPE_INTERRUPT);

    auto Running = [&] { return a_posthread->GetCommand() == OS_THREADCOMMAND_RUN && !m_vblIsClosing.load(); };
    auto Resume = [&]
    {
        if (!m_osusbopen.blWia)
        {
            RemoteResume(&osusbinfoCopy, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_RESUME);
        }
    };
    auto EndRequest = [&] { InterruptFlagSet(&m_blInterruptAccepted, 0); };

    EOSSTS eosstsEnd = OS_STS_SUCCESS;
    bool blEnd = false;
    while (!blEnd && a_posthread->GetCommand() == OS_THREADCOMMAND_RUN)
    {
        OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread going to sleep...");
        m_ablInterruptRunning[OS_USBPIPE_INTERRUPT] = 0;
        a_posthread->WaitEvent(OS_THREAD_INFINITE, __FILE_NAME__, __LINE__);
        m_ablInterruptRunning[OS_USBPIPE_INTERRUPT] = 1;
        OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread waking up...");
        if (!Running())
        {
            OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread being asked to stop...%d", a_posthread->GetCommand());
            break;
        }
        OsUsbInterrupt osusbinterrupt;
        if (!InterruptRequestTake(&osusbinterrupt))
        {
            continue;
        }
        // The pipe this object pauses already counts as paused (9).
        const EOSSTS eosstsPause = RemoteResume(&osusbinfoCopy, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE);
        if (eosstsPause != OS_STS_SUCCESS && eosstsPause != OS_STS_ALREADYHELD)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> RemoteControl(pause) failed...");
            continue;
        }
        InterruptFlagSet(&m_blInterruptAccepted, 1);
        if (peventCancel && peventCancel->IsOpen())
        {
            peventCancel->Reset();
        }

        bool blSleep = false;
        while (!blEnd && !blSleep)
        {
            if (!Running())
            {
                OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread being asked to stop...");
                if (!m_vblIsClosing.load())
                {
                    Resume();
                }
                blEnd = true;
                break;
            }
            OsUsbCallback osusbcallback{};
            osusbcallback.osusbinterrupt = osusbinterrupt;
            std::memset(osusbinterrupt.pvData, 0, osusbinterrupt.ulDataSize);
            uint32_t u32Returned = 0;
            const EOSSTS eossts = LocalDeviceIoControl(
                OS_USBPIPE_INTERRUPT, OS_USBCTL_WAIT_ON_DEVICE_EVENT, osusbinterrupt.pvCommand,
                osusbinterrupt.ulCommandSize, osusbinterrupt.pvData, osusbinterrupt.ulDataSize, &u32Returned,
                OS_PLATWAIT_INFINITE, &osusbcallback, a_posthread, 0, 1);
            if (m_vblIsClosing.load())
            {
                // Closed meanwhile, perhaps by the callback on this thread:
                // nothing of the device may be touched any more.
                OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread being asked to stop...");
                blEnd = true;
                break;
            }
            switch (eossts)
            {
                case OS_STS_SUCCESS:
                    if (OsLogIsDebug() && g_poslog)
                    {
                        char szDump[256];
                        const int32_t i32Display =
                            std::min<int32_t>(DUMP_MAX_BYTES, g_poslog->GetDebugDisplayLength());
                        OsUsbTraceBytes(szDump, sizeof szDump, "USBINT:", osusbinterrupt.pvData, u32Returned,
                                        i32Display);
                        OS_LOG_DBG(OS_LOG_WIRE, "%s", szDump);
                    }
                    break;
                case OS_STS_TIMEOUT: break;
                case OS_STS_DISCONNECTED:
                {
                    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread offline...");
                    for (;;)
                    {
                        a_posthread->WaitEvent(OFFLINE_POLL_MS, __FILE_NAME__, __LINE__);
                        if (!Running())
                        {
                            OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread being asked to stop...");
                            blEnd = true;
                            break;
                        }
                        if (OsUsbLinkState(m_posusbinfo) == 1 && m_blDeviceReady.load())
                        {
                            OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread online again...%d",
                                       static_cast<int>(m_blDeviceReady.load()));
                            break;
                        }
                        if (peventCancel && peventCancel->IsOpen() && peventCancel->IsSet())
                        {
                            OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread canceled while offline...");
                            Resume();
                            peventCancel->Reset();
                            EndRequest();
                            blSleep = true;
                            break;
                        }
                    }
                    break;
                }
                case OS_STS_CANCELLED:
                    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread canceled...");
                    Resume();
                    EndRequest();
                    blSleep = true;
                    break;
                default:
                    OS_LOG(OS_LOG_ERROR, "usb>>> InterruptThread unknown error...%d", static_cast<int>(eossts));
                    Resume();
                    eosstsEnd = eossts;
                    blEnd = true;
                    break;
            }
        }
    }
    EndRequest();
    if (eosstsEnd != OS_STS_SUCCESS && !m_vblIsClosing.load())
    {
        InterruptCallback(OsUsbInterrupt{}, 0, true);
    }
    m_ablInterruptRunning[OS_USBPIPE_INTERRUPT] = 0;
    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread exiting...");
    return eosstsEnd;
}
