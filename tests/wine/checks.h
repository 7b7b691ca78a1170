#pragma once
// What the Wine suites' C++ check hosts share: one "ok NAME" or
// "FAIL NAME: DETAIL" line per check, counted for the exit status.
#include <windows.h>

#include <cstdio>
#include <string>

#include "../support/format.h"

inline int g_failures = 0;

inline void Check(const std::string& name, bool passed, const std::string& detail = std::string())
{
    if (passed) {
        std::printf("ok %s\n", name.c_str());
    } else {
        ++g_failures;
        std::printf("FAIL %s: %s\n", name.c_str(), detail.c_str());
    }
    std::fflush(stdout);
}

inline void CheckHr(const std::string& name, HRESULT got, HRESULT expected)
{
    Check(name, got == expected,
          Format("HRESULT 0x%08lX, expected 0x%08lX", (unsigned long)got, (unsigned long)expected));
}

// Wide text as ASCII, '?' for the rest.
inline std::string Narrow(const wchar_t* text)
{
    std::string out;
    for (; text && *text; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
    return out;
}
