// The firewall policy of this platform: rules in an nftables table of their
// own ("inet tqv_firewall"), one base chain per direction that accepts by
// default, each rule carrying "<program>|<rule name>" as its comment so that
// the rules can be read back per program. Changing rules needs root; nft is
// always started from an argument vector.
#include "os_cosfirewall.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platnft.h"

#include <cstdlib>

namespace
{
// Rules reads from this table and RuleAdd writes to it. Under another name, rules added earlier
// would no longer be found and would be added again.
const char s_szTable[] = "tqv_firewall";
// nft keeps comments of at most this many bytes.
constexpr size_t s_sizetCommentMax = 127;

// Text that goes between the double quotes of an nft comment.
bool CommentSafe(const std::string& a_str, bool a_blSeparatorToo)
{
    // Unsigned, so that the bytes of UTF-8 text from 0x80 up pass. As negative signed values they
    // would fall below 0x20 and be refused.
    for (unsigned char uch : a_str)
    {
        // A quote would end the comment early, and a line break would split it in the listing. The
        // bar is refused on request only, where it would shift the point at which Rules splits the
        // comment.
        if (uch < 0x20 || uch == 0x7F || uch == '"' || uch == '\\' || (a_blSeparatorToo && uch == '|'))
        {
            return false;
        }
    }
    return true;
}

bool PortText(const std::string& a_str)
{
    uint32_t u32Port = 0;
    // Five characters are as many as 65535 has, so "005353" is refused although its value is in
    // range. Port 0 is out of range.
    return a_str.size() <= 5 && SStrToNumber(a_str.c_str(), 10, 1, 65535, "port", &u32Port);
}

// RuleAdd uses the result both as the name of the chain and as its nft hook, so it must remain a
// valid hook name.
const char* Chain(int32_t a_i32Direction)
{
    return a_i32Direction == OS_FIREWALL_DIRECTION_OUT ? "output" : "input";
}

// Keeps no state between calls: the rules live in nftables alone, and each listing or change
// starts nft anew.
class COsFirewallPolicyNft : public COsFirewallPolicy
{
public:
    uint32_t Open() override
    {
        std::string strPath;
        // Only success counts here; the path found is not kept.
        if (!OsPlatNftResolve(&strPath))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> firewall nft not found, no rule added...");
            return OS_FIREWALL_E_NOTFOUND;
        }
        if (!OsPlatNftPrivileged())
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> firewall changing the rules needs root, no rule added...");
            return OS_FIREWALL_E_ACCESSDENIED;
        }
        return OS_FIREWALL_OK;
    }

    // Rebuilds the rules from their comments. Program, name, direction, action and the enabled
    // flag are filled in; protocol, ports and the other fields keep their defaults, so a listed
    // rule is not a full copy of the one added.
    uint32_t Rules(std::vector<OsFirewallRule>* a_pvrule) override
    {
        a_pvrule->clear();
        int iExit = -1;
        std::string strOutput;
        if (!Run({"list", "table", "inet", s_szTable}, &iExit, &strOutput))
        {
            return OS_FIREWALL_E_FAIL;
        }
        // Only a missing table counts as an empty list. Were other errors taken the same way, the
        // caller would add rules that may already be there.
        if (iExit != 0)
        {
            // No table yet: no rule of ours.
            return strOutput.find("No such file or directory") != std::string::npos ? OS_FIREWALL_OK
                                                                                     : OS_FIREWALL_E_FAIL;
        }
        for (const OsPlatNftRule& nftrule : OsPlatNftParseListing(strOutput))
        {
            // The first bar separates the two parts: "/usr/bin/app|My app (in)" gives the program
            // "/usr/bin/app" and the name "My app (in)". Further bars belong to the name.
            size_t sizetBar = nftrule.strComment.find('|');
            if (sizetBar == std::string::npos)
            {
                continue;
            }
            OsFirewallRule rule;
            rule.strApplication = nftrule.strComment.substr(0, sizetBar);
            rule.strName = nftrule.strComment.substr(sizetBar + 1);
            rule.i32Direction = nftrule.strChain == "output" ? OS_FIREWALL_DIRECTION_OUT : OS_FIREWALL_DIRECTION_IN;
            rule.i32Action = nftrule.strText.find(" drop") != std::string::npos ? OS_FIREWALL_ACTION_BLOCK
                                                                                 : OS_FIREWALL_ACTION_ALLOW;
            // nft has no switched-off state: a rule that is listed is in force.
            rule.blEnabled = true;
            a_pvrule->push_back(rule);
        }
        return OS_FIREWALL_OK;
    }

    // Network profiles do not exist here: every network counts as private.
    uint32_t CurrentProfiles(int32_t* a_pi32Profiles) override
    {
        *a_pi32Profiles = OS_FIREWALL_PROFILE_PRIVATE;
        return OS_FIREWALL_OK;
    }

    // Judges one field of a rule that may be only partly filled. Description, grouping and
    // profiles have no case and are accepted as they are, since RuleAdd writes none of them.
    uint32_t CheckField(const OsFirewallRule& a_rule, eosfirewallfield a_efield) override
    {
        bool blOk = true;
        switch (a_efield)
        {
            case OS_FIREWALL_FIELD_NAME: blOk = CommentSafe(a_rule.strName, false); break;
            case OS_FIREWALL_FIELD_APPLICATIONNAME:
                // The name must be set before this check, as path, bar and name share one comment.
                // A path of 100 bytes leaves 127 - 100 - 1 = 26 bytes for the name.
                blOk = !a_rule.strApplication.empty() && a_rule.strApplication[0] == '/' &&
                       CommentSafe(a_rule.strApplication, true) &&
                       a_rule.strApplication.size() + 1 + a_rule.strName.size() <= s_sizetCommentMax;
                break;
            case OS_FIREWALL_FIELD_PROTOCOL:
                blOk = a_rule.i32Protocol == OS_FIREWALL_PROTOCOL_TCP || a_rule.i32Protocol == OS_FIREWALL_PROTOCOL_UDP ||
                       a_rule.i32Protocol == OS_FIREWALL_PROTOCOL_ANY;
                break;
            case OS_FIREWALL_FIELD_DIRECTION:
                blOk = a_rule.i32Direction == OS_FIREWALL_DIRECTION_IN ||
                       a_rule.i32Direction == OS_FIREWALL_DIRECTION_OUT;
                break;
            case OS_FIREWALL_FIELD_LOCALADDRESSES: blOk = a_rule.strLocalAddresses == "*"; break;
            // A port belongs to a protocol that has ports.
            case OS_FIREWALL_FIELD_LOCALPORTS:
                // The protocol must be set before this check. With OS_FIREWALL_PROTOCOL_ANY it
                // fails whatever the port text is.
                blOk = a_rule.i32Protocol != OS_FIREWALL_PROTOCOL_ANY && PortText(a_rule.strLocalPorts);
                break;
            case OS_FIREWALL_FIELD_ACTION:
                blOk = a_rule.i32Action == OS_FIREWALL_ACTION_ALLOW || a_rule.i32Action == OS_FIREWALL_ACTION_BLOCK;
                break;
            case OS_FIREWALL_FIELD_INTERFACETYPES:
                blOk = a_rule.strInterfaceTypes == "LAN" || a_rule.strInterfaceTypes == "All";
                break;
            case OS_FIREWALL_FIELD_ENABLED: blOk = a_rule.blEnabled; break;
            default: break;
        }
        return blOk ? OS_FIREWALL_OK : OS_FIREWALL_E_INVALIDARG;
    }

    // Appends the rule without looking for an equal one, so a repeated call adds it twice. The
    // caller searches Rules first.
    uint32_t RuleAdd(const OsFirewallRule& a_rule) override
    {
        const char* szChain = Chain(a_rule.i32Direction);
        std::vector<std::string> vstrRule = {"add", "rule", "inet", s_szTable, szChain};
        if (a_rule.i32Protocol != OS_FIREWALL_PROTOCOL_ANY)
        {
            vstrRule.push_back(a_rule.i32Protocol == OS_FIREWALL_PROTOCOL_TCP ? "tcp" : "udp");
            // The local port is the destination of incoming packets and the source of outgoing
            // ones: "udp dport 5353" in the input chain, "udp sport 5353" in the output chain.
            vstrRule.push_back(a_rule.i32Direction == OS_FIREWALL_DIRECTION_OUT ? "sport" : "dport");
            vstrRule.push_back(a_rule.strLocalPorts);
        }
        vstrRule.push_back(a_rule.i32Action == OS_FIREWALL_ACTION_ALLOW ? "accept" : "drop");
        vstrRule.push_back("comment");
        // The quotes are part of the argument because nft's own grammar needs them around such
        // text; no shell is there to strip them. CheckField has kept quotes out of both parts.
        vstrRule.push_back("\"" + a_rule.strApplication + "|" + a_rule.strName + "\"");
        // The order is fixed, as a chain needs its table and a rule its chain. Adding a table or
        // chain that already exists is no error in nft, so each call can repeat all three steps.
        // An accept ends only this chain: a drop in another table still holds.
        const std::vector<std::string> avstr[] = {
            {"add", "table", "inet", s_szTable},
            {"add", "chain", "inet", s_szTable, szChain, "{", "type", "filter", "hook", szChain, "priority", "0", ";",
             "policy", "accept", ";", "}"},
            vstrRule,
        };
        // Stops at the first failure. A table or chain made by then stays, and the next call uses
        // it again.
        for (const std::vector<std::string>& vstr : avstr)
        {
            int iExit = -1;
            std::string strOutput;
            if (!Run(vstr, &iExit, &strOutput) || iExit != 0)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> firewall nft %s %s failed (%d): %s", vstr[0].c_str(),
                       vstr[1].c_str(), iExit, strOutput.c_str());
                return OS_FIREWALL_E_FAIL;
            }
        }
        return OS_FIREWALL_OK;
    }

private:
    // False means only that nft did not run. The exit status is left to the callers, because Rules
    // reads a failed listing differently from RuleAdd.
    static bool Run(const std::vector<std::string>& a_vstrArgs, int* a_piExit, std::string* a_pstrOutput)
    {
        if (!OsPlatNftRun(a_vstrArgs, a_piExit, a_pstrOutput))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> firewall nft did not run...");
            return false;
        }
        return true;
    }
};
} // namespace

// The caller owns the object and must delete it, as OsFirewallRulesAdd does through its
// unique_ptr.
COsFirewallPolicy* OsFirewallPolicyPlatformNew()
{
    return new COsFirewallPolicyNft;
}
