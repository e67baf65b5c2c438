// OsFirewallRulesAdd: makes sure the firewall lets a program receive and send
// multicast DNS. A rule that already names the program counts, whatever it
// does (the administrator's choice stands); otherwise an inbound and an
// outbound allow rule for UDP port 5353 are added.
#include "os_cosfirewall.h"
#include "os_cossocket.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_platfolder.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace
{
// Guards the pointer below and nothing more: calls on the policy object itself run outside this
// lock.
std::mutex s_mutexPolicy;
// Null in normal use, and OsFirewallRulesAdd then makes a platform policy for the length of one
// call. When set, the object is only borrowed: whoever set it keeps ownership and must keep it
// alive while it may be in use.
COsFirewallPolicy* s_pospolicyForTest = nullptr;

const char s_szPort[] = "5353";

// The default counts only while there is no configuration object. Once g_poscfg exists, whatever
// its GetLong returns is final.
long CfgLong(uint32_t a_u32Key, long a_lDefault)
{
    return g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, a_u32Key) : a_lDefault;
}

// The switch: the environment first, then the configuration.
bool Enabled()
{
    // A variable that is set decides alone: with TQV_FORCEFIREWALL=0 the rules stay off even where
    // the configuration has 1.
    if (!GetEnvIsUnset("TQV_FORCEFIREWALL"))
    {
        return GetEnvLong("TQV_FORCEFIREWALL", 0) != 0;
    }
    // Without a configuration object the answer is on.
    return CfgLong(OS_CFGKEY_FORCEFIREWALL, 1) != 0;
}

// The profiles the rules cover.
int32_t Profiles(int32_t a_i32Current)
{
    // A value other than 0 replaces the current profiles as a whole, public included. 0 means that
    // nothing is forced.
    long lForced = CfgLong(OS_CFGKEY_FORCEFIREWALLPROFILE, 0);
    if (lForced != 0)
    {
        return static_cast<int32_t>(lForced);
    }
    // Public networks get the rule only where nothing else is in force.
    if ((a_i32Current & OS_FIREWALL_PROFILE_PUBLIC) && (a_i32Current & ~OS_FIREWALL_PROFILE_PUBLIC))
    {
        // Private and public together become private alone, as only the public bit is cleared.
        return a_i32Current & ~OS_FIREWALL_PROFILE_PUBLIC;
    }
    // Reached with public as the only profile, or with no public bit at all, so the value passes
    // through unchanged.
    return a_i32Current;
}

// Builds the rule field by field as the policy checks them, then adds it.
bool AddRule(COsFirewallPolicy* a_pospolicy, const OsFirewallRule& a_ruleWanted)
{
    // Starts empty and is filled in step with the checks, so CheckField sees the fields set so far
    // and defaults for the rest.
    OsFirewallRule rule;
    // Sets one field and has the policy judge it at once, so that the log can name the very field
    // that was refused.
    auto set = [&](eosfirewallfield a_efield, auto a_fnSet) {
        a_fnSet();
        uint32_t u32Result = a_pospolicy->CheckField(rule, a_efield);
        if (u32Result != OS_FIREWALL_OK)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> firewall put_%s failed: 0x%08lx", OsFirewallFieldName(a_efield),
                   static_cast<unsigned long>(u32Result));
            return false;
        }
        return true;
    };
    // The order matters, because some checks read fields set earlier. The nft policy adds the
    // length of the name when it checks the program path, and looks at the protocol when it checks
    // the port. The && chain stops at the first refusal, so one bad field gives one log line.
    const bool blBuilt =
        set(OS_FIREWALL_FIELD_NAME, [&] { rule.strName = a_ruleWanted.strName; }) &&
        set(OS_FIREWALL_FIELD_DESCRIPTION, [&] { rule.strDescription = a_ruleWanted.strDescription; }) &&
        set(OS_FIREWALL_FIELD_APPLICATIONNAME, [&] { rule.strApplication = a_ruleWanted.strApplication; }) &&
        set(OS_FIREWALL_FIELD_PROTOCOL, [&] { rule.i32Protocol = a_ruleWanted.i32Protocol; }) &&
        set(OS_FIREWALL_FIELD_DIRECTION, [&] { rule.i32Direction = a_ruleWanted.i32Direction; }) &&
        set(OS_FIREWALL_FIELD_LOCALADDRESSES, [&] { rule.strLocalAddresses = a_ruleWanted.strLocalAddresses; }) &&
        set(OS_FIREWALL_FIELD_LOCALPORTS, [&] { rule.strLocalPorts = a_ruleWanted.strLocalPorts; }) &&
        set(OS_FIREWALL_FIELD_GROUPING, [&] { rule.strGrouping = a_ruleWanted.strGrouping; }) &&
        set(OS_FIREWALL_FIELD_PROFILES, [&] { rule.i32Profiles = a_ruleWanted.i32Profiles; }) &&
        set(OS_FIREWALL_FIELD_ACTION, [&] { rule.i32Action = a_ruleWanted.i32Action; }) &&
        set(OS_FIREWALL_FIELD_INTERFACETYPES, [&] { rule.strInterfaceTypes = a_ruleWanted.strInterfaceTypes; }) &&
        set(OS_FIREWALL_FIELD_ENABLED, [&] { rule.blEnabled = a_ruleWanted.blEnabled; });
    // Nothing has reached the firewall yet, so a refused field leaves it as it was.
    if (!blBuilt)
    {
        return false;
    }
    uint32_t u32Result = a_pospolicy->RuleAdd(rule);
    if (u32Result != OS_FIREWALL_OK)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> firewall Rule Add failed: 0x%08lx", static_cast<unsigned long>(u32Result));
        return false;
    }
    return true;
}
} // namespace

const char* OsFirewallFieldName(eosfirewallfield a_efield)
{
    // Indexed by the enum value: a field added to eosfirewallfield needs its name at the same
    // position here, and the bound below has to follow if it comes last.
    static const char* const s_aszName[] = {"Name",           "Description", "ApplicationName", "Protocol",
                                            "Direction",      "LocalAddresses", "LocalPorts",   "Grouping",
                                            "Profiles",       "Action",      "InterfaceTypes",  "Enabled"};
    return a_efield >= 0 && a_efield <= OS_FIREWALL_FIELD_ENABLED ? s_aszName[a_efield] : "?";
}

// The lock covers the reading of the pointer only; the object is used after it has been let go.
// Null means that the caller has to make the platform policy itself.
COsFirewallPolicy* OsFirewallPolicyGet()
{
    std::lock_guard<std::mutex> lock(s_mutexPolicy);
    return s_pospolicyForTest;
}

// Passing null brings the platform policy back for later calls.
void OsFirewallPolicySetForTest(COsFirewallPolicy* a_pospolicy)
{
    std::lock_guard<std::mutex> lock(s_mutexPolicy);
    s_pospolicyForTest = a_pospolicy;
}

// True means that a rule for the program was found or that both new rules went in. False covers
// the switched-off case as well as every failure, and only the log tells them apart.
bool OsFirewallRulesAdd(const char* a_szProgram, const char* a_szName, const char* a_szDescription,
                        const char* a_szGroup, const char* a_szUnused)
{
    (void)a_szUnused;
    if (!Enabled())
    {
        return false;
    }
    char szProgram[PATH_MAX];
    if (a_szProgram && *a_szProgram)
    {
        // A path cut to fit would name another program.
        if (std::snprintf(szProgram, sizeof(szProgram), "%s", a_szProgram) >= static_cast<int>(sizeof(szProgram)))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> firewall program path too long...");
            return false;
        }
    }
    else if (!OsPlatModulePath(szProgram, sizeof(szProgram)))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> firewall no program path...");
        return false;
    }
    // A null name or description counts as empty, since a std::string must not be built from null.
    // The rule names are then just " (in)" and " (out)".
    const std::string strName = a_szName ? a_szName : "";
    const std::string strDescription = a_szDescription ? a_szDescription : "";
    OsFirewallRule ruleIn;
    ruleIn.strName = strName + " (in)";
    ruleIn.strDescription = strDescription + " (in)";
    ruleIn.strGrouping = a_szGroup ? a_szGroup : "";
    // The program's own name on this machine: links resolved.
    char szReal[PATH_MAX];
    // realpath fails when the path does not exist, for example, and the path is then used as
    // given. With /opt/app linked to /opt/app-2, the rules carry /opt/app-2, which is also the
    // name looked for below.
    if (realpath(szProgram, szReal) && std::string(szReal) != szProgram)
    {
        ruleIn.strApplication = szReal;
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> firewall mapped binary........%s", szReal);
    }
    else
    {
        ruleIn.strApplication = szProgram;
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> firewall binary...............%s", szProgram);
    }
    // Copied only after the program and the group are known, so both rules share them. Name and
    // description differ from here on, the direction further down.
    OsFirewallRule ruleOut = ruleIn;
    ruleOut.strName = strName + " (out)";
    ruleOut.strDescription = strDescription + " (out)";
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> firewall FriendlyName.........%s/%s", ruleIn.strName.c_str(),
               ruleOut.strName.c_str());
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> firewall Description..........%s/%s", ruleIn.strDescription.c_str(),
               ruleOut.strDescription.c_str());
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> firewall RuleGroup............%s", ruleIn.strGrouping.c_str());
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> firewall RuleLPorts...........%s", s_szPort);
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> firewall RuleLocalAddresses...*");
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> firewall RuleInterfaceType....LAN");

    // Stays empty when a test policy is in use. Otherwise it deletes the platform policy on each
    // way out of the function.
    std::unique_ptr<COsFirewallPolicy> pospolicyOwned;
    COsFirewallPolicy* pospolicy = OsFirewallPolicyGet();
    if (!pospolicy)
    {
        pospolicyOwned.reset(OsFirewallPolicyPlatformNew());
        pospolicy = pospolicyOwned.get();
    }
    // Open comes before every other call on the policy. With the nft policy it fails without root,
    // so not even an existing rule is looked for then.
    if (!pospolicy || pospolicy->Open() != OS_FIREWALL_OK)
    {
        return false;
    }
    std::vector<OsFirewallRule> vrule;
    uint32_t u32Result = pospolicy->Rules(&vrule);
    if (u32Result != OS_FIREWALL_OK)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> firewall get_Rules failed: 0x%08lx", static_cast<unsigned long>(u32Result));
        return false;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> firewall looking for <%s>", ruleIn.strApplication.c_str());
    for (const OsFirewallRule& rule : vrule)
    {
        // A rule that names no program says nothing about this one.
        if (rule.strApplication.empty())
        {
            continue;
        }
        OS_LOG_DBG(OS_LOG_DEBUG2, "usbpnp>>> firewall test <%s>", rule.strApplication.c_str());
        // The whole path is compared, ignoring case. A single match in either direction ends the
        // search, so no second rule is added beside it.
        if (strcasecmp(rule.strApplication.c_str(), ruleIn.strApplication.c_str()) == 0)
        {
            // Whatever the rule does, it is the administrator's: it stays.
            OS_LOG(OS_LOG_WARNING, "usbpnp>>> firewall found <%s> in rule <%s>", rule.strApplication.c_str(),
                   rule.strName.c_str());
            return true;
        }
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> firewall not found <%s>", ruleIn.strApplication.c_str());
    int32_t i32Current = 0;
    u32Result = pospolicy->CurrentProfiles(&i32Current);
    if (u32Result != OS_FIREWALL_OK)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> firewall get_CurrentProfileTypes failed: 0x%08lx",
               static_cast<unsigned long>(u32Result));
        return false;
    }
    // Worked out once, so the inbound and the outbound rule cover the same profiles.
    const int32_t i32Profiles = Profiles(i32Current);
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> firewall forcefirewallprofile=%d", i32Profiles);
    // The search needed only the program path; the remaining fields are filled in now that the
    // rules are really to be added.
    for (OsFirewallRule* prule : {&ruleIn, &ruleOut})
    {
        // UDP only: a rule for every protocol cannot carry a port and would
        // open every port of the program.
        prule->i32Protocol = OS_FIREWALL_PROTOCOL_UDP;
        // The list holds the addresses of the two rules themselves, not copies, so comparing
        // pointers tells which one this is.
        prule->i32Direction = prule == &ruleIn ? OS_FIREWALL_DIRECTION_IN : OS_FIREWALL_DIRECTION_OUT;
        prule->strLocalAddresses = "*";
        prule->strLocalPorts = s_szPort;
        prule->i32Profiles = i32Profiles;
        prule->i32Action = OS_FIREWALL_ACTION_ALLOW;
        prule->strInterfaceTypes = "LAN";
        prule->blEnabled = true;
    }
    // Inbound goes first, and if it is refused the outbound rule is not tried.
    if (!AddRule(pospolicy, ruleIn))
    {
        return false;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> firewall In-Bound Rule Add succeeded...");
    if (!AddRule(pospolicy, ruleOut))
    {
        return false;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> firewall Out-Bound Rule Add succeeded...");
    return true;
}
