// What the files of the HTTP channel share among themselves.
#pragma once

#include "os_cosusbhttp.h"

#include <cstdint>
#include <string>

// A configuration item of section 1 as a number, the default when unset.
int64_t OsUsbHttpCfgLong(uint32_t a_u32Key, int64_t a_i64Default);
// "<folder of the item>/vqscannerservice/<sub>", empty without configuration.
std::string OsUsbHttpCfgFolder(uint32_t a_u32Key, const char* a_szSub);
// Sets an eventfd (ignored when -1).
void OsUsbHttpSignal(int a_iFd);

// Configuration keys of the channel.
constexpr uint32_t OS_USBHTTP_KEY_ADDHOSTNAME = 104;
constexpr uint32_t OS_USBHTTP_KEY_TIMEOUTFILTERSET = 105;
constexpr uint32_t OS_USBHTTP_KEY_TIMEOUTGETEVENT = 106;
constexpr uint32_t OS_USBHTTP_KEY_POSTCOOLDOWN = 107;
constexpr uint32_t OS_USBHTTP_KEY_SETTLING = 108;
constexpr uint32_t OS_USBHTTP_KEY_WAITING = 109;
constexpr uint32_t OS_USBHTTP_KEY_LOGOUTSUPPORTED = 110;
constexpr uint32_t OS_USBHTTP_KEY_UPDATESFILTERFILE = 178;
constexpr uint32_t OS_USBHTTP_KEY_USBRESET = 181;

// A frame read from the bulk-in pipe.
struct OsUsbHttpFrameIn
{
    char chType = 0;
    OsUsbHttpReplyParts parts;
};
// Reads one whole frame: 0 read and split, 5 time-out, 7 device gone, 8 stop
// (or a read error), 17 the update event (only when it is watched), 1 a
// broken frame (an announced length outside 8 bytes to 16 MiB, or no body).
EOSSTS OsUsbHttpReadFrame(COsUsbHttp* a_posusbhttp, int32_t a_i32TimeoutMs, bool a_blWatchUpdate,
                          OsUsbHttpFrameIn* a_posusbhttpframein);
// Takes "Registered.EventSeqNum" or "EventSeqNum" of a reply body into the
// channel's sequence number ("skip" keeps it).
void OsUsbHttpTakeSeqNum(COsUsbHttp* a_posusbhttp, const std::string& a_strBody, bool a_blUsb);
// Files a reply for the thread that waits for it (solicited) or for the
// event thread (unsolicited, which is woken).
void OsUsbHttpQueue(COsUsbHttp* a_posusbhttp, bool a_blSolicited, uint32_t a_u32Status, const std::string& a_strText);
// Releases the images of the button slots, the button array and the display image.
void OsUsbHttpButtonsClear(COsUsbHttp* a_posusbhttp);
