/*
 * Condenses device and event texts into short strings that a test can compare directly, using
 * plain text searches and no XML parser. TqvEventSummary takes its device part from TqvTextDevices
 * and checks the surrounding frame with expectations that do not stop the test.
 */
#include "tqv_eventtext.h"

#include <gtest/gtest.h>

std::vector<std::string> TqvTextDevices(const std::string& a_strText)
{
    std::vector<std::string> vstr;
    for (size_t pos = a_strText.find("<device>"); pos != std::string::npos; pos = a_strText.find("<device>", pos + 1))
    {
        size_t posEnd = a_strText.find("</device>", pos);
        std::string strDevice = a_strText.substr(pos, posEnd - pos);
        std::string strWire = "?";
        for (const char* szWire : {"usb", "ether", "wifi", "staticip"})
        {
            if (strDevice.find(std::string("<") + szWire + ">") != std::string::npos)
            {
                strWire = szWire;
            }
        }
        size_t posSerial = strDevice.find("<serialnumber>");
        // The 14 is the length of "<serialnumber>", taken off once for the start and once for the
        // count.
        std::string strSerial =
            posSerial == std::string::npos
                ? ""
                : strDevice.substr(posSerial + 14, strDevice.find("</serialnumber>", posSerial) - posSerial - 14);
        // The CDATA opening has 9 characters and the closing 3: "<![CDATA[SN1]]>" has 15, so 3 are
        // kept from offset 9, giving "SN1".
        if (strSerial.compare(0, 9, "<![CDATA[") == 0 && strSerial.size() >= 12)
        {
            strSerial = strSerial.substr(9, strSerial.size() - 12);
        }
        vstr.push_back(strWire + ":" + strSerial);
    }
    return vstr;
}

std::string TqvEventSummary(const std::string& a_strText)
{
    const std::string strConnected = "<callback>\n\t<event>connected</event>\n\t<slot>";
    const std::string strDisconnected = "<callback>\n\t<event>disconnected</event>\n\t<device>";
    const std::string strTail = "</device>\r\n\n</callback>";
    EXPECT_TRUE(a_strText.size() >= strTail.size() &&
                a_strText.compare(a_strText.size() - strTail.size(), strTail.size(), strTail) == 0)
        << a_strText;
    std::vector<std::string> vstrDevices = TqvTextDevices(a_strText);
    // An event carries exactly one device; with none or several the "?" makes the caller's
    // comparison fail.
    std::string strDevice = vstrDevices.size() == 1 ? vstrDevices[0] : "?";
    if (a_strText.compare(0, strConnected.size(), strConnected) == 0)
    {
        size_t posSlot = strConnected.size();
        std::string strSlot = a_strText.substr(posSlot, a_strText.find("</slot>") - posSlot);
        // The 17 characters are 7 for the closing slot tag, 1 for the newline, 8 for the device
        // tag and 1 for the carriage return.
        EXPECT_EQ(a_strText.substr(a_strText.find("</slot>"), 17), "</slot>\n<device>\r");
        return "connected:" + strSlot + ":" + strDevice;
    }
    EXPECT_EQ(a_strText.compare(0, strDisconnected.size(), strDisconnected), 0) << a_strText;
    return "disconnected:" + strDevice;
}
