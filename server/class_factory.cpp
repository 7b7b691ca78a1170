/*
 * Hands out objects through a creator function and ties the module's lifetime to outside
 * references. Moving between counts 1 and 2 takes or drops one module lock, while LockServer takes
 * and drops further locks independently of the count.
 */
#include "server/class_factory.h"

#include <new>

#include "server/module_lock.h"

IClassFactory* CKorvoClassFactory::CreateForModule(ObjectCreator createObject)
{
    // Null when memory runs out, not an exception.
    return new (std::nothrow) CKorvoClassFactory(createObject);
}

CKorvoClassFactory::CKorvoClassFactory(ObjectCreator createObject) : m_createObject(createObject)
{
    InitializeCriticalSection(&m_lock);
}

CKorvoClassFactory::~CKorvoClassFactory() { DeleteCriticalSection(&m_lock); }

HRESULT CKorvoClassFactory::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CKorvoClassFactory::AddRef()
{
    EnterCriticalSection(&m_lock);
    LONG count = ++m_refs;
    // Tested inside the section, so that count changes and their lock calls stay in step: going 2
    // to 3 locks nothing more.
    if (count == 2) ModuleLock();
    LeaveCriticalSection(&m_lock);
    return static_cast<ULONG>(count);
}

ULONG CKorvoClassFactory::Release()
{
    EnterCriticalSection(&m_lock);
    LONG count = --m_refs;
    if (count == 1) ModuleUnlock();
    LeaveCriticalSection(&m_lock);
    // Only after leaving the section, because the destructor deletes it.
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT CKorvoClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // An aggregating caller may ask only for IUnknown, which it needs to control the new object's
    // lifetime.
    if (outer != nullptr && !IsEqualIID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    return m_createObject(outer, iid, out);
}

HRESULT CKorvoClassFactory::LockServer(BOOL lock)
{
    if (lock) {
        ModuleLock();
    } else {
        ModuleUnlock();
    }
    return S_OK;
}
