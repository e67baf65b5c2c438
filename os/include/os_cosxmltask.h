// Task messages: the XML texts exchanged with scanners, device libraries and
// plug-ins. A task has a fixed 91-character header whose bytes, id and reply
// attributes hold 20-digit numbers, then one tab-indented element per line,
// then "</task>\n". Plain XML texts are built the same way without the header.
// The building members have no result: a refused or overflowing operation is
// logged and sets an error flag that stays until read with clearing.
#pragma once

#include "os_types.h"

#include <cstdint>

class COsXmlTaskImpl;

class COsXmlTask
{
public:
    // A null or empty name gives a private buffer; a name selects a block of
    // that name per thread, so that the text belongs to the calling thread.
    COsXmlTask(const char* a_szName, uint32_t a_u32Size);
    ~COsXmlTask();
    COsXmlTask(const COsXmlTask&) = delete;
    COsXmlTask& operator=(const COsXmlTask&) = delete;

    void Clear();
    void TaskBegin(int32_t a_nTaskId, int32_t a_nReplyId, const char* a_szStatus);
    void XmlBegin(const char* a_pszName, uint32_t a_u32Level);
    void SetTaskId(int32_t a_nTaskId);
    void SetReplyId(int32_t a_nReplyId);
    void TagOpen(const char* a_pszName, uint32_t a_u32Level);
    void TagClose(const char* a_pszName);
    // A value written as it stands: one holding markup ("<", "&" or "]]>") or
    // a control character is refused; such text goes through TagValueCdata.
    void TagValue(const char* a_pszName, const char* a_pszValue, bool a_blNoIndent = false);
    // The value inside CDATA; a "]]>" in it is split over two sections.
    void TagValueCdata(const char* a_pszName, const char* a_pszValue);
    // CDATA when the value holds "<", ">", "&" or "'", else as it stands.
    void TagValueAuto(const char* a_pszName, const char* a_pszValue);
    void TagValueInt(const char* a_pszName, int32_t a_nValue, bool a_blNoIndent = false);
    void TagValueDouble(const char* a_pszName, double a_dValue, bool a_blNoIndent = false);
    void TagValuePtr(const char* a_pszName, uint32_t a_u32Value);
    // Appends a ready-made fragment (length 0: up to its NUL), shifting its
    // indentation by the given number of tabs (at most 14 either way).
    void InsertXml(const char* a_pszXml, uint32_t a_u32Length, int32_t a_iLevelShift);
    void TaskEnd();
    void XmlEnd(const char* a_pszName);
    void UpdateBytes();
    // Replaces the text by a copy of a task so that its fields can be rewritten.
    EOSSTS LoadTask(const char* a_szTask);
    char* GetXmlTask();
    uint32_t GetLength();
    bool GetError(bool a_blClear);

    COsXmlTaskImpl* m_posxmltaskimpl;
};

// Constant status replies: a task header with ids 0 and a reportstatus block.
// Their bytes field holds the text length less one, as stored replies expect.
const char* OsXmlTaskReplySuccess();
const char* OsXmlTaskReplyFail();
const char* OsXmlTaskReplyBusy();
const char* OsXmlTaskReplyDisconnected();
const char* OsXmlTaskReplyNotAvailable();
const char* OsXmlTaskReplyNotOwner();
