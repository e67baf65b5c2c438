// Reading nft table listings back into rules.
#include "os_platnft.h"

#include <gtest/gtest.h>

// Parses one nft listing and checks that a rule is returned only if it stands inside a chain and
// carries a closed comment. Of the five rule lines two qualify; the one without a comment, the one
// with an unterminated comment and the one after the chain's closing brace are dropped.
// Indentation is stripped from the rule text, and a carriage return at the line end does no harm.
TEST(PlatNft, ListingGivesEveryCommentedRuleWithItsChain)
{
    const std::string strListing =
        "table inet tqv_firewall {\n"
        "\tchain input {\n"
        "\t\ttype filter hook input priority filter; policy accept;\n"
        "\t\tudp dport 5353 accept comment \"/usr/bin/a|Name (in)\"\n"
        "\t\ttcp dport 22 accept\n"
        "\t}\n"
        "\tchain output {\n"
        "\t\ttype filter hook output priority filter; policy accept;\n"
        "\t\tudp sport 5353 accept comment \"/opt/b c|Name (out)\"\r\n"
        "\t\tudp sport 9 drop comment \"unterminated\n"
        "\t}\n"
        "\tudp dport 1 accept comment \"outside any chain\"\n"
        "}\n";
    const std::vector<OsPlatNftRule> vrule = OsPlatNftParseListing(strListing);
    ASSERT_EQ(vrule.size(), 2u);
    EXPECT_EQ(vrule[0].strChain, "input");
    EXPECT_EQ(vrule[0].strComment, "/usr/bin/a|Name (in)");
    EXPECT_EQ(vrule[0].strText, "udp dport 5353 accept comment \"/usr/bin/a|Name (in)\"");
    EXPECT_EQ(vrule[1].strChain, "output");
    EXPECT_EQ(vrule[1].strComment, "/opt/b c|Name (out)");
    EXPECT_TRUE(OsPlatNftParseListing("").empty());
    EXPECT_TRUE(OsPlatNftParseListing("chain input {\ncomment \"").empty());
}
