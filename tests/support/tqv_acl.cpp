/*
 * Parses the text, validates the list and sets it on the path, freeing it on success and failure.
 */
#include "tqv_acl.h"

#include <sys/acl.h>

bool TqvSetAcl(const std::string& a_strPath, const char* a_szText)
{
    acl_t acl = acl_from_text(a_szText);
    if (!acl)
    {
        return false;
    }
    const bool blSet = acl_valid(acl) == 0 && acl_set_file(a_strPath.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    acl_free(acl);
    return blSet;
}
