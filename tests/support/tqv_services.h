// Starting the process-wide services for a test over a scratch root.
#pragma once

#include "os_coscfg.h"

#include <string>

// Starts the services and points both the common root and the shared root
// at the folder; the start's result, the roots set only on success.
EOSSTS TqvServicesStartAt(const std::string& a_strRoot);
