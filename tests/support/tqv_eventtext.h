// Short views of the scanner service's texts for the tests: the devices of a
// device-list or event text, and an event text checked for its frame.
#pragma once

#include <string>
#include <vector>

// A text's devices, in order: "wire:serial" (the serial number without its
// CDATA; "?" for a device without a wire element).
std::vector<std::string> TqvTextDevices(const std::string& a_strText);
// An event text as "connected:slot:wire:serial" or "disconnected:wire:serial",
// after checking its frame (a failed check is a test failure).
std::string TqvEventSummary(const std::string& a_strText);
