// SHA-256 digest text (against python3's hashlib) and text encryption under a
// pass phrase (against the openssl command line: RC4 keyed by the MD5 of the
// pass phrase), with its block and length rules and the failure of each step.
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstringdigest.h"
#include "os_platcrypt.h"
#include "tqv_logcapture.h"
#include "tqv_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
// Every debug level written, none narrowed away.
constexpr int kFullDebug =
    0xFFFF & ~(OS_LOG_DEBUGBIT_RESTRICT | OS_LOG_DEBUGBIT_WIREONLY | OS_LOG_DEBUGBIT_MEMONLY);

// Releases a block of the helpers at the end of the scope.
struct Block
{
    void* pv = nullptr;
    ~Block() { OS_MEM_FREE(pv); }
    const uint8_t* Bytes() const { return static_cast<const uint8_t*>(pv); }
};

// The peer's RC4 encryption of the bytes under the MD5 of the pass phrase.
std::string PeerRc4(const std::string& a_strPassPhrase, const std::string& a_strPlain)
{
    std::vector<std::string> vstrKey = TqvPythonEach("hashlib.md5(a.encode()).hexdigest()", {a_strPassPhrase});
    return TqvOpenssl({"enc", "-provider", "legacy", "-provider", "default", "-rc4", "-nosalt", "-K", vstrKey[0]},
                      a_strPlain);
}

TEST(SStrSha256, DestinationMustHoldTheTextAndItsTerminator)
{
    TqvLogCapture capture;
    char sz[80];
    std::memset(sz, 'X', sizeof(sz));
    EXPECT_EQ(SStrSha256(sz, 64, "abc", 3), OS_STS_BUFFERTOOSMALL);
    EXPECT_EQ(sz[0], 'X');
    EXPECT_TRUE(capture.Contains("VA Bad argument...")) << capture.Text();
    ASSERT_EQ(SStrSha256(sz, 65, "abc", 3), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(sz[65], 'X');
    EXPECT_EQ(SStrSha256(nullptr, 65, "abc", 3), OS_STS_BADARGUMENT);
    EXPECT_EQ(SStrSha256(sz, 65, nullptr, 3), OS_STS_BADARGUMENT);
    EXPECT_EQ(SStrSha256(sz, 65, "abc", -1), OS_STS_BADARGUMENT);
}

TEST(SStrSha256, AgreesWithHashlibAcrossThePaddingBoundaries)
{
    // Around 55/56 bytes the length no longer fits behind the 0x80 byte and a
    // further block is compressed; around 64 a block fills exactly.
    std::mt19937 rng(31);
    std::vector<std::string> vstrHex;
    std::vector<std::string> vstrOurs;
    for (size_t sizet : {0, 1, 3, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 50000})
    {
        std::string str(sizet, '\0');
        for (char& ch : str)
        {
            ch = static_cast<char>(rng());
        }
        vstrHex.push_back(TqvHex(str.data(), str.size()));
        char sz[OS_SHA256_TEXT_SIZE];
        ASSERT_EQ(SStrSha256(sz, sizeof(sz), str.empty() ? nullptr : str.data(), static_cast<int32_t>(sizet)),
                  OS_STS_SUCCESS);
        vstrOurs.push_back(sz);
    }
    std::vector<std::string> vstrTheirs = TqvPythonEach("hashlib.sha256(bytes.fromhex(a)).hexdigest().upper()", vstrHex);
    for (size_t sizet = 0; sizet < vstrHex.size(); ++sizet)
    {
        EXPECT_EQ(vstrOurs[sizet], vstrTheirs[sizet]) << vstrHex[sizet].size() / 2;
    }
}

TEST(SStrSha256, ACipherServiceFailureIsReportedAndWritesNothing)
{
    TqvLogCapture capture;
    char sz[OS_SHA256_TEXT_SIZE];
    std::memset(sz, 'X', sizeof(sz));
    OsPlatCryptFailStepSet(OS_PLATCRYPT_STEP_DIGEST);
    EOSSTS eossts = SStrSha256(sz, sizeof(sz), "abc", 3);
    OsPlatCryptFailStepSet(OS_PLATCRYPT_STEP_NONE);
    EXPECT_EQ(eossts, OS_STS_FAILURE);
    EXPECT_EQ(std::string(sz, sizeof(sz)), std::string(sizeof(sz), 'X'));
    EXPECT_TRUE(capture.Contains("VE SHA-256 digest failed...")) << capture.Text();
    // The argument checks still come first.
    OsPlatCryptFailStepSet(OS_PLATCRYPT_STEP_DIGEST);
    eossts = SStrSha256(sz, 64, "abc", 3);
    OsPlatCryptFailStepSet(OS_PLATCRYPT_STEP_NONE);
    EXPECT_EQ(eossts, OS_STS_BUFFERTOOSMALL);
}

TEST(SStrEncrypt, BlockLengthsAndTheCipherOfThePeer)
{
    struct Case
    {
        const char* szText;
        uint32_t u32BlockSize;
        uint32_t u32Expect;
    };
    const Case acase[] = {
        {"0123456789", 16, 16},
        {"0123456789abcde", 16, 32}, // 16 bytes with the terminator: a whole further block
        {"x", 1, 3},
        {"hello world", 8, 16},
    };
    for (const Case& c : acase)
    {
        const std::string strPassPhrase = "pass phrase \xC3\xA9";
        Block block;
        uint32_t u32Length = 0;
        ASSERT_EQ(SStrEncrypt(&block.pv, &u32Length, c.szText, strPassPhrase.c_str(), c.u32BlockSize), OS_STS_SUCCESS);
        ASSERT_EQ(u32Length, c.u32Expect) << c.szText;
        // The text and its terminator are the peer's cipher; the tail stays zero.
        const size_t sizetPlain = std::strlen(c.szText) + 1;
        EXPECT_EQ(std::string(static_cast<const char*>(block.pv), sizetPlain),
                  PeerRc4(strPassPhrase, std::string(c.szText, sizetPlain)));
        for (size_t sizet = sizetPlain; sizet < u32Length; ++sizet)
        {
            EXPECT_EQ(block.Bytes()[sizet], 0) << sizet;
        }

        // Back again with the same pass phrase; another one gives another text.
        Block blockPlain;
        uint32_t u32Plain = 0;
        ASSERT_EQ(SStrDecrypt(&blockPlain.pv, &u32Plain, block.pv, u32Length, strPassPhrase.c_str(), c.u32BlockSize),
                  OS_STS_SUCCESS);
        EXPECT_EQ(u32Plain, u32Length);
        EXPECT_STREQ(static_cast<const char*>(blockPlain.pv), c.szText);
        Block blockOther;
        ASSERT_EQ(SStrDecrypt(&blockOther.pv, &u32Plain, block.pv, u32Length, "pass phrase", c.u32BlockSize),
                  OS_STS_SUCCESS);
        EXPECT_NE(std::memcmp(blockOther.pv, c.szText, sizetPlain), 0);
    }
}

TEST(SStrDecrypt, DataOfAnyLengthIsDecryptedWholeAndTerminated)
{
    // 21 bytes with block size 16: the whole data, and a zero behind it even
    // when it is no text of this system.
    const std::string strData = "abcdefghijklmnopqrstu";
    Block block;
    uint32_t u32Length = 0;
    ASSERT_EQ(SStrDecrypt(&block.pv, &u32Length, strData.data(), 21, "key", 16), OS_STS_SUCCESS);
    EXPECT_EQ(u32Length, 21u);
    EXPECT_EQ(std::string(static_cast<const char*>(block.pv), 21), PeerRc4("key", strData));
    EXPECT_EQ(block.Bytes()[21], 0);
}

TEST(SStrEncrypt, BadArgumentsAreRefusedBeforeAnyProviderCall)
{
    TqvLogCapture capture;
    // Any provider call would fail: the refusal comes first.
    OsPlatCryptFailStepSet(OS_PLATCRYPT_STEP_ACQUIRE);
    void* pvUntouched = reinterpret_cast<void*>(0x1234);
    uint32_t u32Length = 77;
    const uint8_t au8[4] = {1, 2, 3, 4};
    EXPECT_EQ(SStrEncrypt(&pvUntouched, &u32Length, "text", "", 16), OS_STS_FAILURE);
    EXPECT_EQ(SStrEncrypt(&pvUntouched, &u32Length, "", "pw", 16), OS_STS_FAILURE);
    EXPECT_EQ(SStrEncrypt(&pvUntouched, &u32Length, nullptr, "pw", 16), OS_STS_FAILURE);
    EXPECT_EQ(SStrEncrypt(&pvUntouched, &u32Length, "text", "pw", 0), OS_STS_FAILURE);
    EXPECT_EQ(SStrEncrypt(nullptr, &u32Length, "text", "pw", 16), OS_STS_FAILURE);
    EXPECT_EQ(SStrEncrypt(&pvUntouched, nullptr, "text", "pw", 16), OS_STS_FAILURE);
    EXPECT_EQ(SStrDecrypt(&pvUntouched, &u32Length, au8, 0, "pw", 16), OS_STS_FAILURE);
    EXPECT_EQ(SStrDecrypt(&pvUntouched, &u32Length, nullptr, 4, "pw", 16), OS_STS_FAILURE);
    EXPECT_EQ(SStrDecrypt(&pvUntouched, &u32Length, au8, 4, nullptr, 16), OS_STS_FAILURE);
    EXPECT_EQ(SStrDecrypt(&pvUntouched, &u32Length, au8, 4, "pw", 0), OS_STS_FAILURE);
    OsPlatCryptFailStepSet(OS_PLATCRYPT_STEP_NONE);
    EXPECT_EQ(pvUntouched, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(u32Length, 77u);
    const std::string strLog = capture.Text();
    EXPECT_NE(strLog.find("VE Bad argument..."), std::string::npos) << strLog;
    EXPECT_EQ(strLog.find("Crypt"), std::string::npos) << strLog;
}

TEST(SStrEncrypt, EachFailingStepIsReportedAndThePassPhraseNeverLogged)
{
    struct Case
    {
        eosplatcryptstep eosplatcryptstepFail;
        const char* szEncrypt;
        const char* szDecrypt;
        bool blBlockHandedOver; // the failure came after the allocation
    };
    const Case acase[] = {
        {OS_PLATCRYPT_STEP_ACQUIRE, "CryptAcquireContext failed...", "CryptAcquireContext failed...", false},
        {OS_PLATCRYPT_STEP_HASHCREATE, "CryptCreateHash failed...", "CryptCreateHash failed...", false},
        {OS_PLATCRYPT_STEP_HASHDATA, "CryptHashData failed...", "CryptHashData failed...", false},
        {OS_PLATCRYPT_STEP_DERIVEKEY, "CryptDeriveKey failed...", "CryptDeriveKey failed...", false},
        {OS_PLATCRYPT_STEP_APPLY, "CryptEncrypt failed...", "CryptDecrypt failed...", true},
    };
    const char szPassPhrase[] = "Sup3rSecretPhrase";
    for (const Case& c : acase)
    {
        TqvLogCapture capture(kFullDebug);
        OsPlatCryptFailStepSet(c.eosplatcryptstepFail);
        Block block;
        uint32_t u32Length = 77;
        EXPECT_EQ(SStrEncrypt(&block.pv, &u32Length, "some text", szPassPhrase, 16), OS_STS_FAILURE);
        EXPECT_EQ(block.pv != nullptr, c.blBlockHandedOver) << c.szEncrypt;
        Block blockPlain;
        const uint8_t au8[16] = {};
        EXPECT_EQ(SStrDecrypt(&blockPlain.pv, &u32Length, au8, 16, szPassPhrase, 16), OS_STS_FAILURE);
        EXPECT_EQ(blockPlain.pv != nullptr, c.blBlockHandedOver) << c.szDecrypt;
        EXPECT_EQ(u32Length, 77u); // written only on success
        OsPlatCryptFailStepSet(OS_PLATCRYPT_STEP_NONE);
        const std::string strLog = capture.Text();
        EXPECT_NE(strLog.find(std::string("VE ") + c.szEncrypt), std::string::npos) << strLog;
        EXPECT_NE(strLog.find(std::string("VE ") + c.szDecrypt), std::string::npos) << strLog;
        EXPECT_EQ(strLog.find("Sup3r"), std::string::npos) << strLog;
    }
    // And a run that succeeds, at full debug level, logs it no more.
    TqvLogCapture capture(kFullDebug);
    Block block;
    uint32_t u32Length = 0;
    ASSERT_EQ(SStrEncrypt(&block.pv, &u32Length, "some text", szPassPhrase, 16), OS_STS_SUCCESS);
    EXPECT_EQ(capture.Text().find("Sup3r"), std::string::npos) << capture.Text();
}
} // namespace
