/*
 * Lifetime and interface lookup for the in-process object: a successful QueryInterface takes a
 * reference through AddRef, and each reference must be matched by one Release.
 */
#include "wiring/in_process.h"

CKorvoInProcess::CKorvoInProcess(const KorvoServices& services) : KORVODLL(services) {}

CKorvoInProcess::Ref CKorvoInProcess::Create(const KorvoServices& services)
{
    // The count starts at 1, so Ref takes over that reference; an AddRef here would keep the
    // object from ever being destroyed.
    return Ref(new CKorvoInProcess(services));
}

unsigned long CKorvoInProcess::AddRef() { return ++m_refs; }

unsigned long CKorvoInProcess::Release()
{
    // The result is kept in a local because m_refs is gone after the delete; from 2 it returns 1,
    // from 1 it deletes and returns 0.
    const unsigned long count = --m_refs;
    if (count == 0) delete this;
    return count;
}

#ifdef _WIN32
HRESULT CKorvoInProcess::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IKORVODLL)) {
        *out = static_cast<IKORVODLL*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT CKorvoInProcess::GetTypeInfoCount(UINT*) { return E_NOTIMPL; }

HRESULT CKorvoInProcess::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }

HRESULT CKorvoInProcess::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }

HRESULT CKorvoInProcess::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)
{
    return E_NOTIMPL;
}
#endif
