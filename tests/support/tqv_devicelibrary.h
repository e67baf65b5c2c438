// Fake family libraries for the device-layer tests: a file that carries a
// device configuration as its "DEVICECONFIG" resource (the appended resource
// table every module may carry).
#pragma once

#include <string>

// Creates the file (and its folders) with the text as its resource; false on failure.
bool TqvWriteDeviceLibrary(const std::string& a_strPath, const std::string& a_strConfig);
