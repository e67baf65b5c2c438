// Reading an open descriptor to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends what the descriptor gives until its end or a read error (EINTR
// is retried), so a failing read leaves what came before it. False, with
// the read stopped, once the text grows past a_sizetMax bytes.
bool OsPlatReadToEnd(int a_iFd, std::string* a_pstr, size_t a_sizetMax = SIZE_MAX);
