// The platform identity. The services were written for Windows and take
// decisions by OS version, product type, session and integrity level; on Linux
// the platform layer answers those questions as a Windows 10 workstation, so
// every road of the services runs over our stand-ins. Descriptive texts (OS
// name, CPU, memory, host, user) come from the real machine elsewhere.
//
// Tests replace the whole identity through OsPlatIdentitySetForTest; code paths
// never test for a test build.
#pragma once

#include <cstdint>

enum : uint32_t
{
    OS_PLAT_PRODUCT_WORKSTATION = 1,
    OS_PLAT_PRODUCT_DOMAINCONTROLLER = 2,
    OS_PLAT_PRODUCT_SERVER = 3,
};

enum : uint32_t
{
    OS_PLAT_INTEGRITY_UNTRUSTED = 0,
    OS_PLAT_INTEGRITY_LOW = 1,
    OS_PLAT_INTEGRITY_MEDIUM = 2,
    OS_PLAT_INTEGRITY_HIGH = 3,
    OS_PLAT_INTEGRITY_SYSTEM = 4,
};

struct OsPlatIdentity
{
    uint32_t u32PlatformCode;   // 1: the Windows NT family
    uint32_t u32VersionCode;    // 18: Windows 10
    uint32_t u32ProductType;    // OS_PLAT_PRODUCT_*
    uint32_t u32SessionId;      // 1: an interactive session (0 is the services session)
    uint32_t u32IntegrityLevel; // OS_PLAT_INTEGRITY_*
    bool blServiceProcess;      // the process runs as a system service
    bool blImageAcquisitionHost; // the process is the image-acquisition (WIA) host
    bool blDebuggerPresent;     // a debugger is attached (TracerPid on Linux)
};

// The identity in force: the test override when one is set, else the default
// answers with the debugger flag read from /proc/self/status.
OsPlatIdentity OsPlatIdentityGet();

// Replaces the identity (a copy is kept); null restores the real answers.
void OsPlatIdentitySetForTest(const OsPlatIdentity* a_posplatidentity);

// True when a tracer (debugger) is attached to this process.
bool OsPlatIsDebuggerPresent();
