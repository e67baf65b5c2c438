// The names of the enumerations device access shares: pipe kinds and pipe
// flags as the open description spells them (in the order they are
// searched), and the trace name and pipe of each request kind.
#include "os_cosusb.h"

#include <iterator>

// Fixed tables that turn names into numbers and request numbers into names and pipes. The two
// OsUsbName tables are searched from the top by their text, as OsUsbOpenValue does for an
// osusbopen text. The request table works the other way: the request number is the row's index, so
// OsUsbIoctlName and OsUsbIoctlPipe check the range and then read one row. Nothing here changes at
// run time, so no lock or call order is needed.
const OsUsbName g_aosusbnamePipe[OS_USBPIPE_NAMES] = {
    {"OS_USBPIPE_UNDEFINED", OS_USBPIPE_UNDEFINED},
    {"OS_USBPIPE_BULKIN", OS_USBPIPE_BULKIN},
    {"OS_USBPIPE_BULKOUT", OS_USBPIPE_BULKOUT},
    {"OS_USBPIPE_CONTROL", OS_USBPIPE_CONTROL},
    {"OS_USBPIPE_IMAGEFRONT", OS_USBPIPE_IMAGEFRONT},
    {"OS_USBPIPE_IMAGEREAR", OS_USBPIPE_IMAGEREAR},
    {"OS_USBPIPE_INTERRUPT", OS_USBPIPE_INTERRUPT},
    {"OS_USBPIPE_BULKINTERRUPT", OS_USBPIPE_BULKINTERRUPT},
    {"OS_USBPIPE_LOCKIN", OS_USBPIPE_LOCKIN},
    {"OS_USBPIPE_LOCKOUT", OS_USBPIPE_LOCKOUT},
    {"OS_USBPIPE_MGRIN", OS_USBPIPE_MGRIN},
    {"OS_USBPIPE_MGROUT", OS_USBPIPE_MGROUT},
    {"OS_USBPIPE_BULKOUTINTERRUPT", OS_USBPIPE_BULKOUTINTERRUPT},
    {"OS_USBPIPE_LAST", OS_USBPIPE_LAST},
};

// The end marker sits between 0x10 and 0x20, as the description's readers
// have always searched it.
const OsUsbName g_aosusbnamePipeFlags[OS_USBPIPEFLAGS_NAMES] = {
    {"OS_USBPIPEFLAGS_UNDEFINED", OS_USBPIPEFLAGS_UNDEFINED},
    {"OS_USBPIPEFLAGS_PAUSE", OS_USBPIPEFLAGS_PAUSE},
    {"OS_USBPIPEFLAGS_ALTERNATE", OS_USBPIPEFLAGS_ALTERNATE},
    {"OS_USBPIPEFLAGS_MONITORBUTTONEVENTS", OS_USBPIPEFLAGS_MONITORBUTTONEVENTS},
    {"OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS", OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS},
    {"OS_USBPIPEFLAGS_BULKINTERRUPT", OS_USBPIPEFLAGS_BULKINTERRUPT},
    {"OS_USBPIPEFLAGS_LAST", OS_USBPIPEFLAGS_LAST},
    {"OS_USBPIPEFLAGS_REMOVEFROMWINDOWS", OS_USBPIPEFLAGS_REMOVEFROMWINDOWS},
    {"OS_USBPIPEFLAGS_REMOVEFROMNET", OS_USBPIPEFLAGS_REMOVEFROMNET},
};

namespace
{
struct IoctlRow
{
    const char* szName;
    int32_t i32Pipe;
};

const IoctlRow s_aioctlrow[] = {
    {"undefined", 0},
    {"bulkin", 1},
    {"bulkout", 2},
    {"control", 3},
    {"imagefront", 4},
    {"imagerear", 5},
    {"interrupt", 6},
    {"canceliobulkin", 1},
    {"canceliobulkout", 2},
    {"canceliocontrol", 3},
    {"cancelioimagefront", 4},
    {"cancelioimagerear", 5},
    {"canceliointerrupt", 6},
    {"timeoutbulkin", 1},
    {"timeoutbulkout", 2},
    {"timeoutcontrol", 3},
    {"timeoutimagefront", 4},
    {"timeoutimagerear", 5},
    {"timeoutinterrupt", 6},
    {"resetall", 3},
    {"scsiin", 3},
    {"scsiout", 3},
    {"retrybulkin", 1},
    {"retrybulkout", 2},
    {"retrycontrol", 3},
    {"retryimagefront", 4},
    {"retryimagerear", 5},
    {"retryinterrupt", 6},
    {"getchunksizebulkin", 1},
    {"getchunksizebulkout", 2},
    {"getchunksizecontrol", 3},
    {"getchunksizeimagefront", 4},
    {"getchunksizeimagerear", 5},
    {"getchunksizeinterrupt", 6},
    {"scanbegin", 3},
    {"???", 3},
    {"???", 3},
    {"???", 3},
    {"???", 3},
    {"deviceinfo", 3},
    {"setminimumdataxfer", 1},
    {"bulkinvariable", 1},
    {"imagefrontvariable", 4},
    {"imagerearvariable", 5},
    {"lockin", 8},
    {"lockout", 9},
    {"mgrin", 10},
    {"mgrout", 11},
    {"canceliolockin", 8},
    {"canceliolockout", 9},
    // The manager-pipe cancels address the lock pipes: peers rely on it.
    {"canceliomgrin", 8},
    {"canceliomgrout", 9},
    {"bulkoutinterrupt", 12},
    {"canceliobulkoutinterrupt", 12},
};
// This catches a missing or surplus row, but not two rows that changed places. It also makes
// OS_USBIOCTL_LAST a true bound for the two lookups below.
static_assert(std::size(s_aioctlrow) == OS_USBIOCTL_LAST);
} // namespace

const char* OsUsbIoctlName(int32_t a_i32Ioctl)
{
    if (a_i32Ioctl < 0 || a_i32Ioctl >= OS_USBIOCTL_LAST)
    {
        // The placeholder rows carry the same text, so a caller cannot tell an out-of-range number
        // from a reserved one by the name.
        return "???";
    }
    return s_aioctlrow[a_i32Ioctl].szName;
}

int32_t OsUsbIoctlPipe(int32_t a_i32Ioctl)
{
    if (a_i32Ioctl < 0 || a_i32Ioctl >= OS_USBIOCTL_LAST)
    {
        // Out of range gives the same pipe as the "undefined" row, whereas the placeholder rows
        // give 3.
        return 0;
    }
    return s_aioctlrow[a_i32Ioctl].i32Pipe;
}
