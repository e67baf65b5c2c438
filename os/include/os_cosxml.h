// The XML reader. It reads a strict single-quoted dialect in one pass into
// atoms that hold offsets into a private copy of the text (no entity
// decoding, CDATA only inside elements, no comments or document types), and
// offers a 64-level cursor over the elements. Templates bind elements to
// exported callbacks, so that a document walk calls them element by element.
// An element holding CDATA has the content of its last run of sections as its
// text; sections back to back (how a "]]>" in a value is written) are joined,
// and such a joined text lies after the document's end in the copy, so its
// offset (NodeGetDataOffset) is beyond the document.
#pragma once

#include "os_types.h"

#include <cstdint>

enum eosxmltype : int32_t
{
    OS_XML_TYPE_UNDEFINED = 0,
    OS_XML_TYPE_TAG = 1,      // an element
    OS_XML_TYPE_PROPERTY = 2, // an attribute, or a property of a declaration
    OS_XML_TYPE_TEXT = 3,
    OS_XML_TYPE_LAST = 4,
};

struct OsXmlCallbacks;
class COsXml;

// One item of a loaded document. Names and texts are offsets into the
// reader's copy of the document.
struct OsXmlAtom
{
    ::eosxmltype eosxmltype;
    int32_t lDepth; // 0 for a top-level element; an attribute has its element's depth
    int32_t lIndex; // position in its array
    int32_t szName; // offset and length of the name
    int32_t lName;
    int32_t szData; // offset and length of the text or attribute value
    int32_t lData;
    OsXmlCallbacks* pCallbacks; // binding of a template element, else null
};

// What a template callback receives.
struct OsXmlCallback
{
    void* pvObject;     // the object bound to the event
    COsXml* posxml;     // the reader being walked, its cursor on the element
    int32_t lDepth;     // 0 for the element the walk started at
    const char* szName; // the element's name and text, NUL-terminated during the call
    const char* szData;
    uintptr_t pvNameArg; // the element's "user" value
    void* pvArg;         // the walk's argument
};

// A template callback: 0 lets the walk go on, anything else stops it. The
// template value "object.Function" names the static member
// Class::Class_Function(OsXmlCallback*) of the object's declared class, found
// by its exported name: define it out of the class body (an inline member that
// nothing calls is never emitted) in a program linked with exported symbols.
typedef EOSSTS (*OsXmlCallbackFunction)(OsXmlCallback* a_posxmlcallback);

// The bindings of one template element: object and procedure per event
// (a null object means no call) and the "user" value.
struct OsXmlCallbacks
{
    void* pvObjectEnter;
    OsXmlCallbackFunction osxmlcallbackfunctionEnter;
    void* pvObjectExit;
    OsXmlCallbackFunction osxmlcallbackfunctionExit;
    void* pvObjectUnknown;
    OsXmlCallbackFunction osxmlcallbackfunctionUnknown;
    void* pvObjectUnordered;
    OsXmlCallbackFunction osxmlcallbackfunctionUnordered;
    uintptr_t pvNameArg;
};

// An object that template values may name ("name.Function").
struct OsXmlDispatchObject
{
    const char* szObjectName;
    const char* szClassName;
    void* pvObject;
};

class COsXmlImpl;

class COsXml
{
public:
    COsXml();
    ~COsXml();
    COsXml(const COsXml&) = delete;
    COsXml& operator=(const COsXml&) = delete;

    // 0 loaded, 1 refused (logged "XML abort..."), 2 when the copy cannot be allocated.
    EOSSTS DocumentLoad(const char* a_szDocument, int32_t a_lDocumentLength);
    EOSSTS DocumentLoad(const char* a_szDocument);
    void DocumentUnload();
    int32_t GetState();   // 1 free, 2 loaded, 3 skip
    void SetSkip();
    int32_t GetAtomCount();
    int32_t SetGrowStep(int32_t a_lGrowStep); // the old step; below 256 is ignored
    int32_t SetTemplateGrowStep(int32_t a_lGrowStep);

    // The cursor: 0, 6 when there is no such element, 2 at the 64-level limit,
    // 1 when nothing is loaded.
    EOSSTS NodeReset();
    EOSSTS NodePush();
    EOSSTS NodePop();
    EOSSTS NodeNext();
    EOSSTS NodeChild();
    EOSSTS NodeGetName(char* a_szName, int32_t a_lName);
    EOSSTS NodeGetProperty(const char* a_szProperty, char* a_szValue, int32_t a_lValue);
    EOSSTS NodeGetData(char* a_szData, int32_t a_lData);
    EOSSTS NodeGetDataOffset(int32_t* a_plOffset, int32_t* a_plSize);
    int32_t NodeGetDepth();
    EOSSTS PrologGetProperty(const char* a_szProperty, char* a_szValue, int32_t a_lValue);
    void Dump();

    // Templates. Declare the objects first, then load the template (only from
    // the program's own texts: a template chooses which functions run), then
    // walk any number of documents.
    EOSSTS DispatchAddObject(const char* a_szObjectName, const char* a_szClassName, void* a_pvDispatchObj);
    EOSSTS DispatchLoad(const char* a_szTemplate);
    EOSSTS DispatchLoad(const char* a_szTemplate, int32_t a_lTemplateLength);
    EOSSTS DispatchLoad(const char* a_szTemplate, void* a_pvModule);
    EOSSTS DispatchLoad(const char* a_szTemplate, int32_t a_lTemplateLength, void* a_pvModule);
    EOSSTS DispatchLoadLength(const char* a_szTemplate, int32_t a_lTemplateLength);
    EOSSTS Dispatch(void* a_pvArg);
    EOSSTS DocumentLoadAndDispatch(const char* a_szDocument, void* a_pvArg);
    EOSSTS DocumentLoadAndDispatch(const char* a_szDocument, int32_t a_lDocumentLength, void* a_pvArg);
    EOSSTS DocumentLoadDispatch(const char* a_szDocument, void* a_pvArg);
    EOSSTS DispatchUnload();

    COsXmlImpl* m_posxmlimpl;
};
