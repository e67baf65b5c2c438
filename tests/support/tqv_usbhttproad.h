// The HTTP channel's whole road against a fake scanner API, whichever way
// the API is reached (network, the USB stream of tqv_fakescannerapi.h or an
// emulated scanner's bulk pipes): a fixture with short waits of the channel,
// a buttons file with one button and its program, and the road from the
// start through settings and registration to a button pressed on the scanner
// that ends in the ".events" file with its program.
#pragma once

#include "tqv_fakescannerapi.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

class TqvUsbHttpRoad : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the whole road: start, registration, one button event, stop. The
    // family's "pnp.list" in the test folder names the device.
    void ButtonPressReachesTheEventsFile(TqvFakeScannerApi* a_pfake);

    TqvTempDir m_tempdir;
    std::string m_strProgram;
};

