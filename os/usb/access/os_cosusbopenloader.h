// The reader of an osusbopen text: the context that the template's exported
// callbacks fill while COsXml walks the text, one call of
// COsUsbImpl::LoadOsUsbOpen long.
//
//   <osusbopen>
//       <configuration>, <interface>, <alternate>   decimal, 0..255
//       <pipe>                                      at most 14
//           <eosusbpipe>    a pipe-kind name (any case) or a decimal number
//           <endpoint>      decimal, 0..255
//           <flag>          a pipe-flag name or a decimal number; flags add up
//           <socketport>    at most 15 characters
//
// A value out of range, an unknown name, a port too long or a 15th pipe is
// logged and left out; the rest of the text still applies.
#pragma once

#include "os_cosusb.h"
#include "os_types.h"

#include <cstdint>

struct OsXmlCallback;

class COsUsbOpenLoader
{
public:
    explicit COsUsbOpenLoader(OsUsbOpen* a_posusbopen);
    ~COsUsbOpenLoader() = default;
    COsUsbOpenLoader(const COsUsbOpenLoader&) = delete;
    COsUsbOpenLoader& operator=(const COsUsbOpenLoader&) = delete;

    // The template (611 characters) the reader is walked with.
    static const char* Template();
    static int32_t TemplateLength();
    // True when every callback the template names is found by its exported name.
    static bool CallbacksResolve();

    // One member per element; the exported callbacks call them.
    void Osusbopen();
    void Configuration(const char* a_szText);
    void Interface(const char* a_szText);
    void Alternate(const char* a_szText);
    void PipeEnter();
    void PipeEosusbpipe(const char* a_szText);
    void PipeEndpoint(const char* a_szText);
    void PipeFlag(const char* a_szText);
    void PipeSocketport(const char* a_szText);
    void PipeExit();

    // Pipe entries stored so far.
    int32_t Count() const { return m_lCount; }

private:
#define OS_USBOPENLOADER_CALLBACKS(X)                                                                                 \
    X(EnterOsusbopen) X(ExitOsusbopen) X(EnterOsusbopenConfiguration) X(EnterOsusbopenInterface)                      \
    X(EnterOsusbopenAlternate) X(EnterOsusbopenPipe) X(ExitOsusbopenPipe) X(EnterOsusbopenPipeEosusbpipe)             \
    X(EnterOsusbopenPipeEndpoint) X(EnterOsusbopenPipeFlag) X(EnterOsusbopenPipeSocketport)
#define OS_USBOPENLOADER_DECLARE(N) static EOSSTS COsUsbOpenLoader_##N(OsXmlCallback* a_posxmlcallback);
    OS_USBOPENLOADER_CALLBACKS(OS_USBOPENLOADER_DECLARE)
#undef OS_USBOPENLOADER_DECLARE

    OsUsbOpen* m_posusbopen;
    int32_t m_lCount;
    // The pipe being read.
    int32_t m_eosusbpipe;
    uint32_t m_ulFlags;
    uint8_t m_u8Endpoint;
    char m_szSocketPort[16];
};

// A kind or flag text: a leading decimal digit reads the number (the whole
// text, at most a_u32Max, else refused by the checked reader under the
// element's name); otherwise the name is looked up without regard to case.
// False (logged "Unrecognized pipe flag...<text>") when nothing matches; an
// empty text is no value either (nothing logged).
bool OsUsbOpenValue(const char* a_szText, const char* a_szElement, const OsUsbName* a_aosusbname, int a_iNames,
                    uint32_t a_u32Max, uint32_t* a_pu32Value);
