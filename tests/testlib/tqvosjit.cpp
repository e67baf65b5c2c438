// A test plug-in "osjit", built once per variant (TQV_OSJIT_VARIANT): it
// hands every task it gets to the loading program's hook, when the program
// exports one, and answers the <interfaceopen> task as its variant says:
//   beside, model  a short reply naming the variant
//   empty          an empty reply
//   long           2,047 characters (one too many)
//   fits           2,046 characters
//   noentry        no entry at all
#include <dlfcn.h>

#include <cstring>
#include <string>

namespace
{
std::string s_strReply;

void Record(const char* a_szTask)
{
    using Hook = void (*)(const char* a_szVariant, const char* a_szTask);
    Hook pfnHook = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "TqvTestHookOsjitTask"));
    if (pfnHook)
    {
        pfnHook(TQV_OSJIT_VARIANT, a_szTask);
    }
}
} // namespace

#if !defined(TQV_OSJIT_NOENTRY)
extern "C" const char* OsjitEntry(const char* a_szTask)
{
    Record(a_szTask);
    const std::string strVariant = TQV_OSJIT_VARIANT;
    if (strVariant == "empty")
    {
        s_strReply.clear();
    }
    else if (strVariant == "long" || strVariant == "fits")
    {
        s_strReply.assign(strVariant == "long" ? 2047 : 2046, 'r');
    }
    else
    {
        s_strReply = "<reply>" + strVariant + "</reply>";
    }
    return s_strReply.c_str();
}
#endif
