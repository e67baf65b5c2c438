// The firewall policy behind OsFirewallRulesAdd (os_cossocket.h): the rules
// it holds, the network profiles in force, and adding a rule built field by
// field, each field checked by the policy as it is set (a policy refuses a
// value it cannot hold, such as a port on a rule for every protocol). The
// real policy of this platform drives nftables; tests install their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Network profiles (bits).
enum : int32_t
{
    OS_FIREWALL_PROFILE_DOMAIN = 1,
    OS_FIREWALL_PROFILE_PRIVATE = 2,
    OS_FIREWALL_PROFILE_PUBLIC = 4,
};

enum : int32_t
{
    OS_FIREWALL_PROTOCOL_TCP = 6,
    OS_FIREWALL_PROTOCOL_UDP = 17,
    OS_FIREWALL_PROTOCOL_ANY = 256,
    OS_FIREWALL_DIRECTION_IN = 1,
    OS_FIREWALL_DIRECTION_OUT = 2,
    OS_FIREWALL_ACTION_BLOCK = 0,
    OS_FIREWALL_ACTION_ALLOW = 1,
};

// Result codes of the policy, logged as "0x%08lx".
constexpr uint32_t OS_FIREWALL_OK = 0;
constexpr uint32_t OS_FIREWALL_E_FAIL = 0x80004005;
constexpr uint32_t OS_FIREWALL_E_INVALIDARG = 0x80070057;
constexpr uint32_t OS_FIREWALL_E_ACCESSDENIED = 0x80070005;
constexpr uint32_t OS_FIREWALL_E_NOTFOUND = 0x80070002;

struct OsFirewallRule
{
    std::string strName;
    std::string strDescription;
    std::string strApplication;
    int32_t i32Protocol = OS_FIREWALL_PROTOCOL_ANY;
    int32_t i32Direction = OS_FIREWALL_DIRECTION_IN;
    std::string strLocalAddresses;
    std::string strLocalPorts;
    std::string strGrouping;
    int32_t i32Profiles = 0;
    int32_t i32Action = OS_FIREWALL_ACTION_BLOCK;
    std::string strInterfaceTypes;
    bool blEnabled = false;
};

// The fields of a rule in the order they are set.
enum eosfirewallfield : int32_t
{
    OS_FIREWALL_FIELD_NAME,
    OS_FIREWALL_FIELD_DESCRIPTION,
    OS_FIREWALL_FIELD_APPLICATIONNAME,
    OS_FIREWALL_FIELD_PROTOCOL,
    OS_FIREWALL_FIELD_DIRECTION,
    OS_FIREWALL_FIELD_LOCALADDRESSES,
    OS_FIREWALL_FIELD_LOCALPORTS,
    OS_FIREWALL_FIELD_GROUPING,
    OS_FIREWALL_FIELD_PROFILES,
    OS_FIREWALL_FIELD_ACTION,
    OS_FIREWALL_FIELD_INTERFACETYPES,
    OS_FIREWALL_FIELD_ENABLED,
};
// "Name", "Description", ... as the setter names of the log say them.
const char* OsFirewallFieldName(eosfirewallfield a_efield);

class COsFirewallPolicy
{
public:
    virtual ~COsFirewallPolicy() = default;
    // Makes the policy usable; a failure is logged by the policy.
    virtual uint32_t Open() = 0;
    // Every rule the policy holds.
    virtual uint32_t Rules(std::vector<OsFirewallRule>* a_pvrule) = 0;
    virtual uint32_t CurrentProfiles(int32_t* a_pi32Profiles) = 0;
    // Accepts or refuses the field of the rule as just set.
    virtual uint32_t CheckField(const OsFirewallRule& a_rule, eosfirewallfield a_efield) = 0;
    virtual uint32_t RuleAdd(const OsFirewallRule& a_rule) = 0;
};

// The policy OsFirewallRulesAdd works on: the one set for a test, else the
// platform's. A set policy stays the caller's; null restores the platform's.
COsFirewallPolicy* OsFirewallPolicyGet();
void OsFirewallPolicySetForTest(COsFirewallPolicy* a_pospolicy);
// The platform's policy (a new object the caller deletes).
COsFirewallPolicy* OsFirewallPolicyPlatformNew();
