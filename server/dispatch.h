#pragma once
#include <windows.h>
#include <oaidl.h>

#include "KORVO_DLL_h.h"

// IDispatch::Invoke of IKORVODLL. Each argument is taken in one of the forms
// that automation clients pass (values, by-reference variants, arrays,
// strings) and converted into memory of our own, so that a method is never
// handed a pointer that stands for more of the caller's memory than the
// caller gave. The methods run through the vtable as for any other host.
HRESULT InvokeKorvoMethod(IKORVODLL* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                          UINT* argError);

// The most devices that one late-bound scan lists; further ones are left out.
constexpr unsigned kScriptScanEntries = 256;
