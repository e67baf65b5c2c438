// Exported names of callbacks. The services find template and simulation
// callbacks by name at run time: "[ns::]Class_Method" names a static member
// function Class::Class_Method (or, for a simulation callback, a free function)
// that takes a pointer to a callback record. This unit builds the name under
// which the compiler exports such a function, so that the lookup and the
// exporting code can never disagree. Every caller goes through it.
#pragma once

#include <cstddef>

// Builds the exported (Itanium C++ ABI) symbol of
//     [a_szNamespace::][a_szClass::]a_szFunction(a_szParamType*)
// into the buffer:
//   a_szNamespace  null or empty for the global namespace; may be nested ("a::b");
//   a_szClass      null or empty for a free function;
//   a_szFunction   the function's own name;
//   a_szParamType  the record type the pointer parameter points to, a
//                  structure of the global namespace ("OsXmlCallback", "SimCallback").
// The return type and the access level (private, protected, public) are not
// part of the exported name of such a function.
// Examples: (null, "COsDeviceList", "COsDeviceList_EnterDevicelist", "OsXmlCallback")
//   gives "_ZN13COsDeviceList29COsDeviceList_EnterDevicelistEP13OsXmlCallback";
//   (null, null, "SimFree", "SimCallback") gives "_Z7SimFreeP11SimCallback".
// Returns false (and an empty buffer when there is one) on a missing or
// malformed name part or when the result does not fit.
bool OsPlatSymbolName(char* a_szOut, size_t a_sizetOut, const char* a_szNamespace, const char* a_szClass,
                      const char* a_szFunction, const char* a_szParamType);
