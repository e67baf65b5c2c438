// Numbers from outside text: the checked parser of the platform layer with
// the log line of a refusal (see SStrToNumber in os_cosstring.h).
#include "os_cosstring.h"

#include "os_coslog.h"

#include "os_platnumber.h"

namespace
{
const char* Reason(eosplatnumber a_eosplatnumber)
{
    // Called only for refusals, so the default covers the codes other than empty and out of range;
    // OS_PLATNUMBER_OK has already returned in Refused.
    switch (a_eosplatnumber)
    {
    case OS_PLATNUMBER_EMPTY:
        return "empty";
    case OS_PLATNUMBER_RANGE:
        return "out of range";
    default:
        return "not a number";
    }
}

// True means the number was refused and logged, so both callers negate it to return true on
// success.
bool Refused(eosplatnumber a_eosplatnumber, const char* a_szText, const char* a_szField)
{
    if (a_eosplatnumber == OS_PLATNUMBER_OK)
    {
        return false;
    }
    // Null texts are shown as empty, and at most 32 characters of the outside text reach the log,
    // however long it is.
    OS_LOG(OS_LOG_ERROR, "number refused...<%s> <%.32s> %s", a_szField ? a_szField : "", a_szText ? a_szText : "",
           Reason(a_eosplatnumber));
    return true;
}
} // namespace

// The parser applies the base and the limits; this function only turns its code into a bool and a
// log line.
bool SStrToUnsigned(const char* a_szText, int a_iBase, uint64_t a_u64Min, uint64_t a_u64Max, const char* a_szField,
                    uint64_t* a_pu64Value, const char** a_pszEnd)
{
    return !Refused(OsPlatNumberReadUnsigned(a_szText, a_iBase, a_u64Min, a_u64Max, a_pu64Value, a_pszEnd), a_szText,
                    a_szField);
}

bool SStrToSigned(const char* a_szText, int a_iBase, int64_t a_i64Min, int64_t a_i64Max, const char* a_szField,
                  int64_t* a_pi64Value, const char** a_pszEnd)
{
    return !Refused(OsPlatNumberReadSigned(a_szText, a_iBase, a_i64Min, a_i64Max, a_pi64Value, a_pszEnd), a_szText,
                    a_szField);
}
