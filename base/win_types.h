#pragma once
// The few Windows types that the portable code shares with the COM surface.
#ifdef _WIN32
#include <windows.h>
#else
#include <cstdint>
typedef int32_t HRESULT;
#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif
#endif
