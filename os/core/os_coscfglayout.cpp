// The directory layout per company and program.
#include "os_coscfgimpl.h"
#include "os_coslog.h"

// First form: the layout is not computed yet, so every directory item stays
// empty and nothing is created.
EOSSTS COsCfgImpl::SetDirectories(bool, char* a_szRootPath, size_t a_sizetRootPath, char* a_szProgramFolder,
                                  size_t a_sizetProgramFolder, char* a_szParentFolder, size_t a_sizetParentFolder,
                                  char* a_szCompanyRoot, size_t a_sizetCompanyRoot)
{
    char* aszOut[] = {a_szRootPath, a_szProgramFolder, a_szParentFolder, a_szCompanyRoot};
    size_t asizetOut[] = {a_sizetRootPath, a_sizetProgramFolder, a_sizetParentFolder, a_sizetCompanyRoot};
    for (size_t ii = 0; ii < 4; ++ii)
    {
        if (aszOut[ii] && asizetOut[ii])
        {
            aszOut[ii][0] = 0;
        }
    }
    return OS_STS_SUCCESS;
}
