/*
 * Loads the type information of one interface from the registered type library and answers name
 * lookups from it. The first successful LoadKorvoTypeInfo fills g_loaded under the lock and
 * publishes a pointer to it, and later calls read that pointer without locking. StartTypeInfo must
 * run before the first load, and EndTypeInfo only when no caller uses the result any more, as it
 * frees what the pointer leads to.
 */
#include "server/type_info.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>

#include "KORVO_DLL_h.h"

namespace {
CRITICAL_SECTION g_typeInfoLock;
KorvoTypeInfo g_loaded;
// Published only once g_loaded is complete.
std::atomic<const KorvoTypeInfo*> g_published{nullptr};

void FreeNames(KorvoMemberName* names, UINT count)
{
    if (names == nullptr) return;
    for (UINT i = 0; i < count; ++i) SysFreeString(names[i].name);
    delete[] names;
}

HRESULT BuildNameTable(ITypeInfo* info, KorvoMemberName** out, UINT* outCount)
{
    TYPEATTR* attr = nullptr;
    HRESULT hr = info->GetTypeAttr(&attr);
    if (FAILED(hr)) return hr;
    UINT count = attr->cFuncs;
    info->ReleaseTypeAttr(attr);

    // The trailing parentheses zero the entries, so after a failure halfway FreeNames can run over
    // the whole table: freeing a null BSTR does nothing.
    KorvoMemberName* names = new (std::nothrow) KorvoMemberName[count == 0 ? 1 : count]();
    if (names == nullptr) return E_OUTOFMEMORY;
    for (UINT i = 0; i < count; ++i) {
        FUNCDESC* func = nullptr;
        hr = info->GetFuncDesc(i, &func);
        if (FAILED(hr)) break;
        // Copied out because the descriptor is gone after its release.
        DISPID id = func->memid;
        info->ReleaseFuncDesc(func);
        BSTR name = nullptr;
        hr = info->GetDocumentation(id, &name, nullptr, nullptr, nullptr);
        if (FAILED(hr)) break;
        // The table takes over the BSTR, and FreeNames gives it back.
        names[i] = {name, SysStringLen(name), id};
    }
    if (FAILED(hr)) {
        FreeNames(names, count);
        return hr;
    }
    *out = names;
    *outCount = count;
    return S_OK;
}

HRESULT Load(LCID lcid)
{
    ITypeLib* library = nullptr;
    HRESULT hr = LoadRegTypeLib(LIBID_KORVO_DLLLib, 1, 0, lcid, &library);
    // Wine's lookup does not fall back from the caller's locale to the
    // library's own, and its scripting engines pass locale 0.
    if (FAILED(hr) && lcid != kKorvoLibraryLocale &&
        SUCCEEDED(LoadRegTypeLib(LIBID_KORVO_DLLLib, 1, 0, kKorvoLibraryLocale, &library))) {
        hr = S_OK;
    }
    if (FAILED(hr)) return hr;
    ITypeInfo* info = nullptr;
    hr = library->GetTypeInfoOfGuid(IID_IKORVODLL, &info);
    // The type information holds its own reference, so the library can go before the result is
    // checked.
    library->Release();
    if (FAILED(hr)) return hr;
    KorvoMemberName* names = nullptr;
    UINT count = 0;
    hr = BuildNameTable(info, &names, &count);
    if (FAILED(hr)) {
        info->Release();
        return hr;
    }
    g_loaded = {info, names, count};
    return S_OK;
}
}  // namespace

HRESULT KorvoTypeInfo::LookUp(LPOLESTR name, DISPID* id) const
{
    if (name == nullptr) {
        *id = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    size_t length = wcslen(name);
    // The index is tested before it is lowered, so the unsigned count ends cleanly at 0 and an
    // empty table is skipped.
    for (UINT i = nameCount; i-- > 0;) {
        if (names[i].length == length && std::memcmp(names[i].name, name, length * sizeof(OLECHAR)) == 0) {
            *id = names[i].id;
            return S_OK;
        }
    }
    return info->GetIDsOfNames(&name, 1, id);
}

HRESULT LoadKorvoTypeInfo(LCID lcid, const KorvoTypeInfo** out)
{
    const KorvoTypeInfo* loaded = g_published.load(std::memory_order_acquire);
    if (loaded == nullptr) {
        EnterCriticalSection(&g_typeInfoLock);
        // Another thread may have finished the load while this one waited for the lock.
        loaded = g_published.load(std::memory_order_acquire);
        HRESULT hr = S_OK;
        if (loaded == nullptr) {
            hr = Load(lcid);
            if (SUCCEEDED(hr)) {
                loaded = &g_loaded;
                // The release store pairs with the acquire load above: whoever sees the pointer
                // also sees the filled fields.
                g_published.store(loaded, std::memory_order_release);
            }
        }
        LeaveCriticalSection(&g_typeInfoLock);
        if (FAILED(hr)) return hr;
    }
    *out = loaded;
    return S_OK;
}

void StartTypeInfo() { InitializeCriticalSection(&g_typeInfoLock); }

void EndTypeInfo()
{
    // A null pointer here means that no load succeeded and there is nothing to free.
    if (g_published.exchange(nullptr) != nullptr) {
        g_loaded.info->Release();
        FreeNames(g_loaded.names, g_loaded.nameCount);
        g_loaded = {};
    }
    DeleteCriticalSection(&g_typeInfoLock);
}
