/*
 * Implements the COM identity, lifetime and late binding of the KORVODLL object, standalone or
 * aggregated. The Own methods work on the object itself, while the public IUnknown methods go to
 * the outer object when there is one. Late-bound calls load the type information first, then run
 * through InvokeKorvoMethod. Every live object holds one module lock, from constructor to
 * destructor.
 */
#include "server/korvo_object.h"

#include <new>

#include "KORVO_DLL_h.h"
#include "server/dispatch.h"
#include "server/module_lock.h"
#include "server/type_info.h"

CKorvoObject::CKorvoObject(IUnknown* outer) : m_inner(this), m_outer(outer) { ModuleLock(); }

CKorvoObject::~CKorvoObject() { ModuleUnlock(); }

HRESULT CKorvoObject::Create(IUnknown* outer, REFIID iid, void** out)
{
    CKorvoObject* object = new (std::nothrow) CKorvoObject(outer);
    if (object == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = object->OwnQueryInterface(iid, out);
    // No reference was handed out, so nobody else can free the object; its destructor also gives
    // back the module lock.
    if (FAILED(hr)) delete object;
    return hr;
}

HRESULT CKorvoObject::OwnQueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    IUnknown* answer = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) {
        // An aggregated object must answer IUnknown with m_inner: AddRef and Release on `this` go
        // to the outer object, so they could not end this object's own lifetime.
        answer = m_outer != nullptr ? static_cast<IUnknown*>(&m_inner) : static_cast<IKORVODLL*>(this);
    } else if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IKORVODLL)) {
        answer = static_cast<IKORVODLL*>(this);
    }
    *out = answer;
    if (answer == nullptr) return E_NOINTERFACE;
    // Through the pointer handed out: an aggregated dual interface counts on
    // the outer object.
    answer->AddRef();
    return S_OK;
}

ULONG CKorvoObject::OwnAddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }

ULONG CKorvoObject::OwnRelease()
{
    LONG count = InterlockedDecrement(&m_refs);
    // Tests the local result, not m_refs: after the decrement another thread may drop the last
    // reference and delete the object.
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT CKorvoObject::QueryInterface(REFIID iid, void** out)
{
    // A null `out` skips the outer object and gets E_POINTER directly. Otherwise the outer object
    // answers first, and this object's own interfaces are tried only if it fails.
    if (m_outer == nullptr || out == nullptr) return OwnQueryInterface(iid, out);
    HRESULT hr = m_outer->QueryInterface(iid, out);
    if (SUCCEEDED(hr)) return hr;
    return OwnQueryInterface(iid, out);
}

ULONG CKorvoObject::AddRef() { return m_outer != nullptr ? m_outer->AddRef() : OwnAddRef(); }

ULONG CKorvoObject::Release() { return m_outer != nullptr ? m_outer->Release() : OwnRelease(); }

HRESULT CKorvoObject::GetTypeInfoCount(UINT* count)
{
    if (count == nullptr) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT CKorvoObject::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    const KorvoTypeInfo* loaded = nullptr;
    HRESULT hr = LoadKorvoTypeInfo(lcid, &loaded);
    if (FAILED(hr)) return hr;
    // The caller will release the pointer it receives, so it needs a reference of its own.
    loaded->info->AddRef();
    *out = loaded->info;
    return S_OK;
}

HRESULT CKorvoObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids)
{
    const KorvoTypeInfo* loaded = nullptr;
    HRESULT hr = LoadKorvoTypeInfo(lcid, &loaded);
    if (FAILED(hr)) return hr;
    // A count of 0 succeeds even with null arrays, provided the type information loads.
    if (count > 0 && (names == nullptr || ids == nullptr)) return E_POINTER;
    for (UINT i = 0; i < count; ++i) {
        hr = loaded->LookUp(names[i], &ids[i]);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CKorvoObject::Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                             UINT* argError)
{
    // Late binding stands on the registered type library: without it, Invoke
    // fails as GetIDsOfNames does.
    const KorvoTypeInfo* loaded = nullptr;
    HRESULT hr = LoadKorvoTypeInfo(lcid, &loaded);
    if (FAILED(hr)) return hr;
    return InvokeKorvoMethod(static_cast<IKORVODLL*>(this), id, lcid, flags, params, result, argError);
}
