#pragma once
#include <windows.h>

#include "automation/korvodll.h"

// The creatable object: the sixteen methods plus IUnknown and IDispatch. One
// interface pointer serves IUnknown, IDispatch and IKORVODLL. When aggregated,
// that pointer's IUnknown methods go to the outer object, and the object's
// own count lives behind a separate, non-delegating IUnknown.
class CKorvoObject final : public KORVODLL {
public:
    // A new object with count 0, queried for `iid` through its own table; it
    // is destroyed again if the query fails.
    static HRESULT Create(IUnknown* outer, REFIID iid, void** out);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* argError) override;

private:
    explicit CKorvoObject(IUnknown* outer);
    ~CKorvoObject();
    CKorvoObject(const CKorvoObject&) = delete;
    CKorvoObject& operator=(const CKorvoObject&) = delete;

    HRESULT OwnQueryInterface(REFIID iid, void** out);
    ULONG OwnAddRef();
    ULONG OwnRelease();

    class NonDelegating final : public IUnknown {
    public:
        explicit NonDelegating(CKorvoObject* owner) : m_owner(owner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
        {
            return m_owner->OwnQueryInterface(iid, out);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return m_owner->OwnAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return m_owner->OwnRelease(); }

    private:
        CKorvoObject* const m_owner;
    };

    NonDelegating m_inner;
    volatile LONG m_refs = 0;
    IUnknown* const m_outer;  // not counted: the outer object owns us
};
