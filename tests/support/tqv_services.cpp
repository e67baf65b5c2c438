/*
 * Starts the process-wide services and, only once that succeeded, sets both root folders in the
 * configuration to one path.
 */
#include "tqv_services.h"

EOSSTS TqvServicesStartAt(const std::string& a_strRoot)
{
    EOSSTS eossts = OsServicesStart(nullptr);
    if (eossts == OS_STS_SUCCESS)
    {
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY, a_strRoot.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED, a_strRoot.c_str());
    }
    return eossts;
}
