// The six constant status replies. Their bytes field holds the text length
// less one (the form in which they were first stored and are still compared).
#include "os_cosxmltask.h"

// Puts six fixed reply texts together at compile time and returns pointers to them. One macro
// supplies the header and the status element, so the replies differ only in the status word and
// the last three digits of the bytes field. The texts are static: they stay valid for the whole
// run and must not be freed.
#define OS_XMLTASK_REPLY(bytes, status)                                                                  \
    "<task bytes='00000000000000000" bytes "' id='00000000000000000000' reply='00000000000000000000'>\n" \
    "\t<reportstatus>\n\t\t<status>" status "</status>\n\t</reportstatus>\n</task>"

namespace
{
// The layout has 151 fixed characters, so the 7 of "success" make 158 and the field says 157.
constexpr char s_szSuccess[] = OS_XMLTASK_REPLY("157", "success");
constexpr char s_szFail[] = OS_XMLTASK_REPLY("154", "fail");
constexpr char s_szBusy[] = OS_XMLTASK_REPLY("154", "busy");
constexpr char s_szDisconnected[] = OS_XMLTASK_REPLY("162", "disconnected");
constexpr char s_szNotAvailable[] = OS_XMLTASK_REPLY("162", "notavailable");
constexpr char s_szNotOwner[] = OS_XMLTASK_REPLY("158", "notowner");
// Only lengths are checked here; the digits above must be changed by hand along with a status
// word.
static_assert(sizeof(s_szSuccess) - 1 == 158 && sizeof(s_szFail) - 1 == 155 && sizeof(s_szBusy) - 1 == 155 &&
                  sizeof(s_szDisconnected) - 1 == 163 && sizeof(s_szNotAvailable) - 1 == 163 &&
                  sizeof(s_szNotOwner) - 1 == 159,
              "reply lengths");
} // namespace

const char* OsXmlTaskReplySuccess()
{
    return s_szSuccess;
}

const char* OsXmlTaskReplyFail()
{
    return s_szFail;
}

const char* OsXmlTaskReplyBusy()
{
    return s_szBusy;
}

const char* OsXmlTaskReplyDisconnected()
{
    return s_szDisconnected;
}

const char* OsXmlTaskReplyNotAvailable()
{
    return s_szNotAvailable;
}

const char* OsXmlTaskReplyNotOwner()
{
    return s_szNotOwner;
}
