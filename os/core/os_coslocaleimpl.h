// The text-conversion object's implementation: the current language row, the
// flag of the first SetLanguage and the cached desktop language. All three
// are atomics, so that threads reading the language while another changes it
// see one whole row index.
#pragma once

#include "os_coslocale.h"

#include <atomic>
#include <cstdint>

class COsLocaleImpl
{
public:
    std::atomic<int32_t> m_i32Current{OS_LANGUAGE_EN_USA};
    std::atomic<bool> m_blLanguageSet{false};
    std::atomic<int32_t> m_i32System{0};
};
