/*
 * Hex conversion and wrappers that pass test data to python3, openssl, iconv and xmllint through
 * TqvRun, so that a test can compare results with another implementation. Python gets its data as
 * arguments, the others as a file in a scratch folder that goes away when the call returns. TqvRun
 * puts standard output and standard error into one text, so messages and results arrive mixed. The
 * Python and openssl wrappers record a failed run as a test failure themselves, while the iconv
 * and xmllint ones leave the verdict to the caller.
 */
#include "tqv_peer.h"

#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

std::string TqvHex(const void* a_pvData, size_t a_sizetData)
{
    static const char s_achHex[] = "0123456789abcdef";
    const unsigned char* pu8 = static_cast<const unsigned char*>(a_pvData);
    std::string str;
    for (size_t sizet = 0; sizet < a_sizetData; ++sizet)
    {
        // The unsigned view keeps the shift in range: byte 0xA7 gives index 10 ("a"), then 7
        // ("7").
        str += s_achHex[pu8[sizet] >> 4];
        str += s_achHex[pu8[sizet] & 0x0F];
    }
    return str;
}

std::string TqvUnhex(const std::string& a_strHex)
{
    std::string str;
    // A lone last digit is dropped: "abc" gives the single byte 0xAB.
    for (size_t sizet = 0; sizet + 1 < a_strHex.size(); sizet += 2)
    {
        str += static_cast<char>(std::stoi(a_strHex.substr(sizet, 2), nullptr, 16));
    }
    return str;
}

std::vector<std::string> TqvPythonEach(const std::string& a_strExpression, const std::vector<std::string>& a_vstrArgs)
{
    // The expression becomes script source, but the texts travel in sys.argv and need no quoting.
    // The try sits inside the loop, so one failing text does not cost the others their result.
    std::string strScript = "import sys, base64, binascii, hashlib, urllib.parse\n"
                            "for a in sys.argv[1:]:\n"
                            "    try:\n"
                            "        r = (" +
                            a_strExpression +
                            ")\n"
                            "    except Exception:\n"
                            "        r = 'ERR'\n"
                            "    print(r)\n";
    std::vector<std::string> vstrArgs = {"-c", strScript};
    vstrArgs.insert(vstrArgs.end(), a_vstrArgs.begin(), a_vstrArgs.end());
    TqvRunResult result = TqvRun("/usr/bin/python3", vstrArgs, {});
    EXPECT_EQ(result.iExitCode, 0) << result.strOutput;
    std::vector<std::string> vstr;
    std::istringstream stream(result.strOutput);
    for (std::string strLine; std::getline(stream, strLine);)
    {
        vstr.push_back(strLine);
    }
    EXPECT_EQ(vstr.size(), a_vstrArgs.size()) << result.strOutput;
    // Keeps the answer indexable by argument even after a failed run or a result that printed
    // several lines.
    vstr.resize(a_vstrArgs.size());
    return vstr;
}

std::string TqvOpenssl(const std::vector<std::string>& a_vstrArgs, const std::string& a_strInput)
{
    TqvTempDir tempdir;
    const std::string strIn = tempdir.Join("in");
    const std::string strOut = tempdir.Join("out");
    // The temporary stream closes at the end of this statement, so the data is on file before
    // openssl opens it.
    std::ofstream(strIn, std::ios::binary) << a_strInput;
    std::vector<std::string> vstrArgs = a_vstrArgs;
    vstrArgs.insert(vstrArgs.end(), {"-in", strIn, "-out", strOut});
    TqvRunResult result = TqvRun("/usr/bin/openssl", vstrArgs, {});
    EXPECT_EQ(result.iExitCode, 0) << result.strOutput;
    return result.iExitCode == 0 ? TqvReadFile(strOut) : std::string();
}

std::pair<bool, std::string> TqvIconv(const char* a_szFrom, const char* a_szTo, const std::string& a_strInput)
{
    TqvTempDir tempdir;
    const std::string strIn = tempdir.Join("in");
    TqvWriteFile(strIn, a_strInput);
    TqvRunResult result = TqvRun("/usr/bin/iconv", {"-f", a_szFrom, "-t", a_szTo, strIn}, {});
    return {result.iExitCode == 0, result.strOutput};
}

std::pair<bool, std::string> TqvXmllint(const std::string& a_strText)
{
    TqvTempDir tempdir;
    const std::string strIn = tempdir.Join("in.xml");
    TqvWriteFile(strIn, a_strText);
    TqvRunResult result = TqvRun("/usr/bin/xmllint", {"--noout", strIn}, {});
    return {result.iExitCode == 0, result.strOutput};
}
