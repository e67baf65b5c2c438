// The built-in arguments text of the test program: an application named tqvtest.
#include "os_coscfg.h"

const char g_szOsServicesArguments[] =
    "<arguments>\n\t<uniquename>tqvtest</uniquename>\n\t<entity>application</entity>\n</arguments>";
