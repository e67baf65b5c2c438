// What the client watchers share: their <callback> texts, the builder that
// fills them, and the age test of button events.
#pragma once

#include <cstdint>
#include <string>

// The slot-file watch's texts (user name, then the device's content or the
// button number).
constexpr char OS_CLIENT_SLOTCONNECTED[] =
    "<callback>\r\n\t<event>connected</event>\r\n\t<username><![CDATA[%s]]></username>\r\n\t<device>\r\n\t\t%s"
    "</device>\r\n</callback>";
constexpr char OS_CLIENT_SLOTDISCONNECTED[] =
    "<callback>\r\n\t<event>disconnected</event>\r\n\t<username><![CDATA[%s]]></username>\r\n\t<device>\r\n\t\t%s"
    "</device>\r\n</callback>";
constexpr char OS_CLIENT_SLOTBUTTON[] =
    "<callback>\n\t<event>button</event>\n\t<username><![CDATA[%s]]></username>\t<button>%s</button>\n</callback>";
// The family-list watch's texts.
constexpr char OS_CLIENT_LISTCONNECTED[] =
    "<callback><event>connected</event><username><![CDATA[%s]]></username><device>%s</device></callback>";
constexpr char OS_CLIENT_LISTDISCONNECTED[] =
    "<callback><event>disconnected</event><username><![CDATA[%s]]></username><device>%s</device></callback>";
constexpr char OS_CLIENT_UNREGISTER[] =
    "<callback><event>unregister</event><username><![CDATA[%s]]></username><reason>%s</reason><pid>%s</pid>"
    "</callback>";
constexpr char OS_CLIENT_MONITORING[] =
    "<callback><event>monitoring</event><username><![CDATA[%s]]></username></callback>";
// The ".events" texts: a button, and any other event with or without its source.
constexpr char OS_CLIENT_EVENTBUTTON[] =
    "<callback><event>button</event><username><![CDATA[%s]]></username><source>%s</source><button>%s</button>"
    "</callback>";
constexpr char OS_CLIENT_EVENTSOURCE[] =
    "<callback><event>%s</event><username><![CDATA[%s]]></username><source>%s</source></callback>";
constexpr char OS_CLIENT_EVENT[] = "<callback><event>%s</event><username><![CDATA[%s]]></username></callback>";

// Fills the format: its "<![CDATA[%s]]>" with the user name (any "]]>" in it
// split between sections), its other "%s" with the values in order.
std::string OsMonitorClientText(const char* a_szFormat, const std::string& a_strUserName, const char* a_szFirst,
                                const char* a_szSecond = nullptr, const char* a_szThird = nullptr);

// Whether a button event stamped at the time (seconds) is to be reported:
// not when the stamp plus the grace lies before this process's start,
// unless the clock now reads earlier than that start.
bool OsMonitorClientEventIsRecent(int64_t a_i64Stamp, int64_t a_i64GraceSeconds);
// The seconds of a button event's time-stamp text (a UTC time up to the
// year 9999): 0, a stamp long past, when it is missing or refused.
int64_t OsMonitorClientStamp(const char* a_szStamp);
