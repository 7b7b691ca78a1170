#pragma once
#include <atomic>
#include <memory>

#include "automation/korvodll.h"

// The sixteen methods for callers inside the process, without COM: the
// benchmark, native tools, fuzz targets and soak runs. Counted like a COM
// object: Create gives one reference, the last Release destroys it. On
// Windows it also answers QueryInterface for IUnknown, IDispatch and
// IKORVODLL (one pointer for all three); late binding is the COM server's,
// so its IDispatch methods answer E_NOTIMPL.
class CKorvoInProcess final : public KORVODLL {
public:
    struct Releaser {
        void operator()(CKorvoInProcess* object) const { object->Release(); }
    };
    // Holds one reference.
    using Ref = std::unique_ptr<CKorvoInProcess, Releaser>;

    // Wired to the product's backends.
    static Ref Create();
    // Wired to the caller's, for tests that inject doubles.
    static Ref Create(const KorvoServices& services);

#ifdef _WIN32
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* argError) override;
#else
    unsigned long AddRef();
    unsigned long Release();
#endif

private:
    CKorvoInProcess();
    explicit CKorvoInProcess(const KorvoServices& services);
    ~CKorvoInProcess() = default;
    CKorvoInProcess(const CKorvoInProcess&) = delete;
    CKorvoInProcess& operator=(const CKorvoInProcess&) = delete;

    std::atomic<unsigned long> m_refs{1};
};
