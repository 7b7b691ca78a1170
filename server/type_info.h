#pragma once
#include <windows.h>
#include <oaidl.h>

constexpr LCID kKorvoLibraryLocale = 0x409;

// The type information of IKORVODLL from the registered type library, with
// a table of the interface's member names, loaded once on first need.
struct KorvoMemberName {
    BSTR name;
    UINT length;
    DISPID id;
};

struct KorvoTypeInfo {
    ITypeInfo* info;
    KorvoMemberName* names;
    UINT nameCount;

    // The name table first, last member to first, exact match; then the
    // type information's own lookup for that one name.
    HRESULT LookUp(LPOLESTR name, DISPID* id) const;
};

// Loads under the module-wide lock with the caller's locale. A failure
// caches nothing; the next call tries again.
HRESULT LoadKorvoTypeInfo(LCID lcid, const KorvoTypeInfo** out);

void StartTypeInfo();
// At shutdown: releases the type information and the name table.
void EndTypeInfo();
