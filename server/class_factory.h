#pragma once
#include <windows.h>

using ObjectCreator = HRESULT (*)(IUnknown* outer, REFIID iid, void** out);

// The class object of KORVODLL. The module keeps one reference from creation
// to shutdown; a client holding it (count 1 -> 2) locks the module until it
// lets go (2 -> 1).
class CKorvoClassFactory final : public IClassFactory {
public:
    // Count 1: the module's own reference.
    static IClassFactory* CreateForModule(ObjectCreator createObject);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    explicit CKorvoClassFactory(ObjectCreator createObject);
    ~CKorvoClassFactory();
    CKorvoClassFactory(const CKorvoClassFactory&) = delete;
    CKorvoClassFactory& operator=(const CKorvoClassFactory&) = delete;

    const ObjectCreator m_createObject;
    CRITICAL_SECTION m_lock;
    LONG m_refs = 1;
};
