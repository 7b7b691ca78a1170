// Early-bound checks of the COM server, run under Wine by test_server.py.
// One group per run: server_checks.exe <group> [<dll path> | <device name>]. Prints one
// "ok <check>" or "FAIL <check>: <detail>" line per check, then
// "END <group> <failures>"; exit code 0 only when nothing failed.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "KORVO_DLL_h.h"
#include "../checks.h"

namespace {

// A null text counts as a mismatch; the comparison itself is exact, including case. On failure the
// detail carries both the text received and the text wanted.
void CheckText(const std::string& name, const wchar_t* got, const wchar_t* expected)
{
    // The null test has to come first, because wcscmp must not be given a null pointer.
    bool same = got != nullptr && std::wcscmp(got, expected) == 0;
    Check(name, same, "'" + Narrow(got) + "', expected '" + Narrow(expected) + "'");
}

// GetModuleHandleW adds no reference, so looking the DLL up does not itself keep it loaded. A null
// answer is what the unload checks take as proof that COM let the DLL go.
HMODULE ServerModule() { return GetModuleHandleW(L"KORVO_DLL.DLL"); }

using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using RegisterFn = HRESULT(STDAPICALLTYPE*)();

// The cast goes through void* because GetProcAddress returns a generic function pointer type. The
// name must be one the module exports: a missing export gives null, and callers call the result
// straight away.
template <typename Fn>
Fn Export(HMODULE module, const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Asks the DLL that is already in the process and takes no reference on it. S_OK means nothing
// holds the module, S_FALSE means something does. E_UNEXPECTED stands for a DLL that is not
// loaded, so it matches neither answer the checks expect.
HRESULT CanUnloadNow()
{
    HMODULE module = ServerModule();
    if (module == nullptr) return E_UNEXPECTED;
    return Export<CanUnloadFn>(module, "DllCanUnloadNow")();
}

// Goes through COM's own activation, so COM must be initialised and the class registered. The
// caller owns the one reference returned and has to release it; a null result means that creation
// failed.
IKORVODLL* Create(const CLSID& clsid = CLSID_KORVODLL)
{
    IKORVODLL* object = nullptr;
    HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKORVODLL, reinterpret_cast<void**>(&object));
    // Makes a failed creation null for the caller whatever the call left in the pointer.
    if (FAILED(hr)) object = nullptr;
    return object;
}

// COM has no call that reads a count, so this takes a reference and returns what Release reports:
// a count of 1 goes to 2 and back, giving 1. The caller must hold a reference, or the Release here
// would be the last one.
ULONG CountOf(IUnknown* unknown)
{
    unknown->AddRef();
    return unknown->Release();
}

// A small call straight through the vtable that shows whether the object works, and whether a
// handle is known. The result is the error code the method stored; -1 means it stored none, and -2
// means the call itself did not return S_OK. The checks expect 61441 for handle 0 and for a closed
// handle.
int WriteIntError(IKORVODLL* object, int handle)
{
    int err = -1;
    HRESULT hr = object->QN37Boot_Write_Int(handle, 1, 0, &err);
    return hr == S_OK ? err : -2;
}

// ---------------------------------------------------------------- identity

void Identity()
{
    // Both the name with a version and the one without it have to lead to the same class.
    const wchar_t* progIds[] = {L"KORVO_DLL.KORVODLL", L"KORVO_DLL.KORVODLL.1"};
    for (const wchar_t* progId : progIds) {
        CLSID clsid = GUID_NULL;
        HRESULT hr = CLSIDFromProgID(progId, &clsid);
        Check("progid " + Narrow(progId), hr == S_OK && IsEqualCLSID(clsid, CLSID_KORVODLL),
              Format("HRESULT 0x%08lX or another class", (unsigned long)hr));
        IKORVODLL* object = Create(clsid);
        Check("create by " + Narrow(progId), object != nullptr);
        if (object) object->Release();
    }

    IKORVODLL* object = Create();
    Check("create by class GUID", object != nullptr);
    if (object == nullptr) return;
    // COM identity requires one stable IUnknown pointer per object. This check is stricter: all
    // three interfaces must be the very pointer that creation returned.
    const std::pair<const char*, const IID*> same[] = {
        {"IUnknown", &IID_IUnknown}, {"IDispatch", &IID_IDispatch}, {"IKORVODLL", &IID_IKORVODLL}};
    for (const auto& entry : same) {
        void* answer = nullptr;
        HRESULT hr = object->QueryInterface(*entry.second, &answer);
        Check(std::string("query ") + entry.first + " gives the one pointer", hr == S_OK && answer == object,
              Format("HRESULT 0x%08lX, pointer %p vs %p", (unsigned long)hr, answer, (void*)object));
        // Gives back the reference each successful query added. The exact counts checked further
        // down rely on this.
        if (answer) static_cast<IUnknown*>(answer)->Release();
    }
    const std::pair<const char*, const IID*> absent[] = {
        {"IClassFactory", &IID_IClassFactory}, {"IPersist", &IID_IPersist}, {"IMarshal", &IID_IMarshal}};
    for (const auto& entry : absent) {
        // The pointer starts as a non-null dummy, so finding null afterwards proves that the
        // server cleared it and did not merely leave it alone.
        void* answer = reinterpret_cast<void*>(1);
        HRESULT hr = object->QueryInterface(*entry.second, &answer);
        Check(std::string("query ") + entry.first + " is refused", hr == E_NOINTERFACE && answer == nullptr,
              Format("HRESULT 0x%08lX, pointer %p", (unsigned long)hr, answer));
    }
    CheckHr("query with a null out pointer", object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // Every earlier reference has been returned, so creation's single reference is left: AddRef
    // must report 2, and the Release after it 1.
    Check("AddRef returns the new count", object->AddRef() == 2);
    Check("Release returns the new count", object->Release() == 1);

    IKORVODLL* second = Create();
    // Two living objects must have different addresses, which rules out a server that hands out
    // one shared instance.
    Check("a second object is another object", second != nullptr && second != object);
    if (second) second->Release();
    Check("vtable call through the new object", WriteIntError(object, 0) == 61441);
    // The last reference goes here, so the object must not be used below this line.
    Check("Release of the last reference gives 0", object->Release() == 0);

    // Again a non-null dummy, so that the null test shows the pointer was cleared on failure.
    IUnknown* refused = reinterpret_cast<IUnknown*>(1);
    HRESULT hr = CoCreateInstance(CLSID_KORVODLL, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory,
                                  reinterpret_cast<void**>(&refused));
    Check("creating for an interface it lacks fails", hr == E_NOINTERFACE && refused == nullptr,
          Format("HRESULT 0x%08lX", (unsigned long)hr));
    // An object built for the refused request must have been destroyed again. The DLL is still
    // loaded at this point, since COM drops unused DLLs when asked to and not at the last Release,
    // so it can be questioned.
    CheckHr("... and leaves no object alive", CanUnloadNow(), S_OK);
}

// ------------------------------------------------------------- aggregation

// The test's own outer object: answers IUnknown and IPersist itself, hands
// IKORVODLL (and IDispatch when told to) to the inner object, and records
// every interface it is asked for.
class Outer final : public IUnknown {
public:
    // Filled in by Aggregation through creation. This class does not release it; the test does so
    // itself, because the result of that last Release is one of its checks.
    IUnknown* inner = nullptr;
    // Set to false, it makes this object refuse IDispatch, which forces the inner object to fall
    // back on its own answer.
    bool forwardDispatch = true;
    // Grows with every query, also refused ones. The test clears it before a step so that WasAsked
    // speaks about that step alone.
    std::vector<IID> asked;
    // Starts at 1 for the test's own hold on the object, so each reference the inner object passes
    // on shows up as a count above 1.
    LONG refs = 1;

    // Logs the request before deciding on it. For its own interfaces it adds the reference here;
    // for a forwarded one the inner object's QueryInterface has to do the counting, and a second
    // AddRef here would upset the totals the test checks.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        asked.push_back(iid);
        *out = nullptr;
        // IPersist is answered with the plain IUnknown pointer, which is enough because the test
        // compares that pointer and releases it but calls no IPersist method.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPersist)) {
            *out = this;
            AddRef();
            return S_OK;
        }
        // Inner is still null while creation runs, so a query that arrives then is refused instead
        // of being sent through a null pointer.
        if (inner && (IsEqualIID(iid, IID_IKORVODLL) || (forwardDispatch && IsEqualIID(iid, IID_IDispatch)))) {
            return inner->QueryInterface(iid, out);
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Reaching 0 deletes nothing, because the tests keep this object on the stack.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    bool WasAsked(REFIID iid) const
    {
        for (const IID& entry : asked) {
            if (IsEqualIID(entry, iid)) return true;
        }
        return false;
    }
};

// Follows two counts through the life of an aggregated object: the inner object's own count,
// touched through its private IUnknown, and the outer object's count, which references on all
// other interfaces must reach. Each step releases what it took, so the exact numbers depend on the
// order of the steps.
void Aggregation()
{
    Outer outer;
    IUnknown* refused = reinterpret_cast<IUnknown*>(1);
    // An aggregated object may be requested by its IUnknown alone, since the outer object needs
    // the private one to control the inner object's life. Any other interface must be refused.
    HRESULT hr = CoCreateInstance(CLSID_KORVODLL, &outer, CLSCTX_INPROC_SERVER, IID_IKORVODLL,
                                  reinterpret_cast<void**>(&refused));
    Check("aggregation asking for IKORVODLL is refused", hr == CLASS_E_NOAGGREGATION && refused == nullptr,
          Format("HRESULT 0x%08lX", (unsigned long)hr));

    // Stores the inner object's private IUnknown directly in the outer object, which from then on
    // can forward queries to it.
    hr = CoCreateInstance(CLSID_KORVODLL, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                          reinterpret_cast<void**>(&outer.inner));
    Check("aggregated object created", hr == S_OK && outer.inner != nullptr,
          Format("HRESULT 0x%08lX", (unsigned long)hr));
    if (outer.inner == nullptr) return;
    IUnknown* inner = outer.inner;
    Check("inner count is 1", CountOf(inner) == 1);
    // Had creation kept a counted reference on the outer object, the two would keep each other
    // alive in a cycle.
    Check("outer count untouched by creation", outer.refs == 1);

    IUnknown* self = nullptr;
    hr = inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self));
    Check("inner IUnknown answers IUnknown with itself", hr == S_OK && self == inner);
    // Takes the inner count back to 1 before the next checks read it.
    if (self) self->Release();

    IKORVODLL* dual = nullptr;
    hr = inner->QueryInterface(IID_IKORVODLL, reinterpret_cast<void**>(&dual));
    // The two pointers must differ: the private IUnknown keeps the inner count, while the IUnknown
    // part of IKORVODLL passes its calls to the outer object. One shared pointer could not do
    // both.
    Check("inner IUnknown gives IKORVODLL", hr == S_OK && dual != nullptr && static_cast<IUnknown*>(dual) != inner);
    if (dual == nullptr) return;
    // The outer count goes from 1 to 2 for the new pointer while the inner count stays at 1.
    Check("the reference taken counts on the outer object", outer.refs == 2 && CountOf(inner) == 1,
          Format("outer %ld, inner %lu", outer.refs, CountOf(inner)));
    IDispatch* dispatch = nullptr;
    inner->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    Check("inner IUnknown gives IDispatch as the same pointer", dispatch == static_cast<IDispatch*>(dual));
    if (dispatch) dispatch->Release();

    // With the pointer already held, the outer count goes 2, 3 and back to 2; the inner count must
    // not move.
    dual->AddRef();
    Check("AddRef on IKORVODLL goes to the outer object", outer.refs == 3 && CountOf(inner) == 1);
    dual->Release();
    Check("Release on IKORVODLL goes to the outer object", outer.refs == 2 && CountOf(inner) == 1);

    // Forgets the earlier queries, so a hit in the log must come from the query that follows.
    outer.asked.clear();
    void* answer = nullptr;
    // The inner object has no IPersist, so a successful answer can come from the outer object
    // alone.
    hr = dual->QueryInterface(IID_IPersist, &answer);
    Check("IKORVODLL asks the outer object first",
          outer.WasAsked(IID_IPersist) && hr == S_OK && answer == static_cast<IUnknown*>(&outer));
    if (answer) static_cast<IUnknown*>(answer)->Release();
    // Whoever holds any interface of the aggregate must see one identity, that of the outer
    // object. Returning the private IUnknown here would make it look like two objects.
    hr = dual->QueryInterface(IID_IUnknown, &answer);
    Check("IKORVODLL's IUnknown is the outer object", hr == S_OK && answer == static_cast<IUnknown*>(&outer));
    if (answer) static_cast<IUnknown*>(answer)->Release();

    // While forwarding is on, the outer object would send the query back to the inner one. Turning
    // it off leaves the inner object's own fallback as the source of a successful answer.
    outer.forwardDispatch = false;
    outer.asked.clear();
    answer = nullptr;
    hr = dual->QueryInterface(IID_IDispatch, &answer);
    Check("refused by the outer object, answered from the own table",
          outer.WasAsked(IID_IDispatch) && hr == S_OK && answer == static_cast<IDispatch*>(dual));
    if (answer) static_cast<IUnknown*>(answer)->Release();
    // The outer object refuses and the inner one has no such interface, so the fallback must end
    // in failure with a cleared pointer.
    hr = dual->QueryInterface(IID_IClassFactory, &answer);
    Check("refused by both", hr == E_NOINTERFACE && answer == nullptr);

    Check("vtable call through the aggregated object", WriteIntError(dual, 0) == 61441);
    DISPID id = 0;
    // QN37Boot_Go is eleventh in the method order, hence the DISPID 11 expected below.
    LPOLESTR name = const_cast<LPOLESTR>(L"QN37Boot_Go");
    hr = dual->GetIDsOfNames(IID_NULL, &name, 1, 0x409, &id);
    Check("IDispatch of the aggregated object", hr == S_OK && id == 11,
          Format("HRESULT 0x%08lX id %ld", (unsigned long)hr, id));

    // One for the test itself and one for the IKORVODLL pointer; any other number means that a
    // step above lost or leaked a reference.
    Check("outer count back to 2 before the last releases", outer.refs == 2);
    // This Release lowers the outer count, not the inner one, so the inner object survives it and
    // lives on until its private IUnknown is released.
    dual->Release();
    Check("outer count back to 1", outer.refs == 1);
    CheckHr("alive aggregated object holds the module", CanUnloadNow(), S_FALSE);
    Check("releasing the inner IUnknown destroys it", inner->Release() == 0);
    CheckHr("module free once the aggregated object is gone", CanUnloadNow(), S_OK);
}

// ------------------------------------------------------------ class object

void ClassObject(const std::wstring& path)
{
    // Loads the DLL and calls its exports directly. With COM out of the way, COM holds no
    // reference of its own on the class object, and the counts below can be exact.
    HMODULE module = LoadLibraryW(path.c_str());
    Check("DLL loads", module != nullptr, Format("error %lu", GetLastError()));
    if (module == nullptr) return;
    auto getClassObject = Export<GetClassObjectFn>(module, "DllGetClassObject");
    auto canUnload = Export<CanUnloadFn>(module, "DllCanUnloadNow");
    // The starting point for the later checks: loading the DLL by itself must not count as a use.
    CheckHr("nothing held after loading", canUnload(), S_OK);

    void* out = reinterpret_cast<void*>(1);
    // IID_IDispatch serves here simply as a valid GUID that is not the server's class.
    HRESULT hr = getClassObject(IID_IDispatch, IID_IClassFactory, &out);
    Check("another class GUID", hr == CLASS_E_CLASSNOTAVAILABLE && out == nullptr,
          Format("HRESULT 0x%08lX", (unsigned long)hr));
    out = reinterpret_cast<void*>(1);
    hr = getClassObject(CLSID_KORVODLL, IID_IKORVODLL, &out);
    Check("class object refuses IKORVODLL", hr == E_NOINTERFACE && out == nullptr,
          Format("HRESULT 0x%08lX", (unsigned long)hr));
    // Both refusals must have left every count as it was, or the module could no longer be
    // unloaded.
    CheckHr("a refused request holds nothing", canUnload(), S_OK);

    IClassFactory* factory = nullptr;
    hr = getClassObject(CLSID_KORVODLL, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    Check("class object", hr == S_OK && factory != nullptr);
    if (factory == nullptr) return;
    CheckHr("a client reference to the class object holds the module", canUnload(), S_FALSE);
    // A second request through another interface must give the same class object with one more
    // reference.
    IUnknown* again = nullptr;
    getClassObject(CLSID_KORVODLL, IID_IUnknown, reinterpret_cast<void**>(&again));
    Check("the class object is kept: same object again", again == factory);
    // The module keeps one reference and the two requests added two, which makes 3; this AddRef
    // makes it 4.
    Check("module's own reference plus two", factory->AddRef() == 4);
    // Undoes the counting AddRef, and the next line drops the second request. What remains is the
    // module's reference and one client reference.
    factory->Release();
    if (again) again->Release();
    CheckHr("still held with one client reference", canUnload(), S_FALSE);

    CheckHr("CreateInstance with a null out pointer", factory->CreateInstance(nullptr, IID_IUnknown, nullptr),
            E_POINTER);
    Outer outer;
    out = reinterpret_cast<void*>(1);
    // The class object applies the same rule as creation through COM: with an outer object,
    // anything but IUnknown is refused.
    hr = factory->CreateInstance(&outer, IID_IDispatch, &out);
    Check("aggregation asking for IDispatch", hr == CLASS_E_NOAGGREGATION && out == nullptr);
    out = reinterpret_cast<void*>(1);
    hr = factory->CreateInstance(nullptr, IID_IPersist, &out);
    Check("an interface the object lacks", hr == E_NOINTERFACE && out == nullptr);

    // The 1 left over is the module's own reference. It keeps the class object in existence, which
    // is why the pointer can still be used below although this test holds no reference any more.
    Check("releasing the client reference", factory->Release() == 1);
    // If the module's own reference counted as a use, the DLL could not be unloaded after its
    // first class object request.
    CheckHr("the module's own reference does not hold it", canUnload(), S_OK);

    IKORVODLL* object = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IKORVODLL, reinterpret_cast<void**>(&object));
    Check("CreateInstance", hr == S_OK && object != nullptr);
    CheckHr("a live object holds the module", canUnload(), S_FALSE);
    if (object) object->Release();
    CheckHr("free after the object is released", canUnload(), S_OK);

    CheckHr("LockServer(TRUE)", factory->LockServer(TRUE), S_OK);
    CheckHr("a lock holds the module", canUnload(), S_FALSE);
    // The lock has to be a count and not a flag: it goes 1, 2, 1 here, so the module is still
    // held, and the last unlock below brings it to 0.
    factory->LockServer(TRUE);
    factory->LockServer(FALSE);
    CheckHr("one lock of two left", canUnload(), S_FALSE);
    CheckHr("LockServer(FALSE)", factory->LockServer(FALSE), S_OK);
    CheckHr("free after the last unlock", canUnload(), S_OK);
    // Balances the LoadLibraryW above, once no object or lock is left.
    FreeLibrary(module);
}

// ------------------------------------------------------------------ unload

void Unload()
{
    IKORVODLL* object = Create();
    Check("object", object != nullptr);
    if (object == nullptr) return;
    // Makes COM ask its DLLs whether they can go. The first argument is the delay, and 0 lets an
    // unused DLL be dropped within this call; with a delay the check after it would prove nothing.
    CoFreeUnusedLibrariesEx(0, 0);
    Check("an object keeps the DLL loaded", ServerModule() != nullptr);
    object->Release();
    CoFreeUnusedLibrariesEx(0, 0);
    // This is the result that matters to a host: the DLL is really out of the process, not merely
    // willing to leave.
    Check("unloaded once the last object is gone", ServerModule() == nullptr);

    // The same again with a class object in place of an instance, since a host can keep one
    // without creating anything.
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(CLSID_KORVODLL, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    Check("class object through COM", hr == S_OK && factory != nullptr);
    if (factory == nullptr) return;
    CoFreeUnusedLibrariesEx(0, 0);
    Check("a held class object keeps the DLL loaded", ServerModule() != nullptr);
    // The lock is taken before the class object is released, so that something holds the module at
    // every moment and the lock alone is left for the next check.
    factory->LockServer(TRUE);
    factory->Release();
    CoFreeUnusedLibrariesEx(0, 0);
    Check("a lock keeps the DLL loaded", ServerModule() != nullptr);
    // The unlock has to reach the loaded DLL, so take the class object again.
    hr = CoGetClassObject(CLSID_KORVODLL, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                          reinterpret_cast<void**>(&factory));
    // Removes the lock set above: the DLL stayed loaded, so this class object belongs to the same
    // module and the same lock count.
    if (SUCCEEDED(hr)) {
        factory->LockServer(FALSE);
        factory->Release();
    }
    CoFreeUnusedLibrariesEx(0, 0);
    Check("unloaded after unlock and release", ServerModule() == nullptr);

    // The DLL is out of the process by now, so this creation has to load it afresh.
    object = Create();
    Check("loads again and serves a new object", object != nullptr && WriteIntError(object, 0) == 61441);
    if (object) object->Release();
}

// ---------------------------------------------------------------- dispatch

const wchar_t* const kMethodNames[16] = {
    L"QN37Boot_Close",          L"QN37Boot_Open",        L"QN37Boot_Write_Int",
    L"QN37Boot_Write_Short",    L"QN37Boot_Write_Byte",  L"QN37Boot_Write_Data",
    L"QN37Boot_Read_Int",       L"QN37Boot_Read_Short",  L"QN37Boot_Read_Byte",
    L"QN37Boot_Read_Data",      L"QN37Boot_Go",          L"QN37Boot_Scan",
    L"QN37Boot_JlinkSetSpeed",  L"QN37Boot_UsbCommType", L"QN37Boot_JlinkInterface",
    L"QN37Boot_JlinkSetTimeout"};

// Looks up one name and gives back the server's own HRESULT. The const_cast is there because
// GetIDsOfNames takes non-const strings.
HRESULT IdOf(IDispatch* dispatch, const wchar_t* name, DISPID* id, LCID lcid = 0x409)
{
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    return dispatch->GetIDsOfNames(IID_NULL, names, 1, lcid, id);
}

void Dispatch()
{
    IKORVODLL* object = Create();
    Check("object", object != nullptr);
    if (object == nullptr) return;
    UINT count = 0;
    HRESULT hr = object->GetTypeInfoCount(&count);
    Check("GetTypeInfoCount gives 1", hr == S_OK && count == 1);

    CheckHr("GetTypeInfo with a null out pointer", object->GetTypeInfo(0, 0x409, nullptr), E_POINTER);
    // The server has a single type information at index 0. The values tried are the first one past
    // it, one well beyond, and the largest UINT, which would pass as -1 in a signed comparison.
    for (UINT index : {1u, 7u, 0xFFFFFFFFu}) {
        ITypeInfo* refused = reinterpret_cast<ITypeInfo*>(1);
        hr = object->GetTypeInfo(index, 0x409, &refused);
        Check(Format("GetTypeInfo refuses index %u", index), hr == DISP_E_BADINDEX && refused == nullptr,
              Format("HRESULT 0x%08lX", (unsigned long)hr));
    }
    ITypeInfo* info = nullptr;
    hr = object->GetTypeInfo(0, 0x409, &info);
    TYPEATTR* attr = nullptr;
    if (info) info->GetTypeAttr(&attr);
    // The GUID shows that the information describes this interface and not some other type of the
    // library.
    Check("GetTypeInfo gives IKORVODLL's type information",
          hr == S_OK && attr != nullptr && IsEqualGUID(attr->guid, IID_IKORVODLL));
    // The attributes belong to the type information and have to be returned to it before its last
    // Release.
    if (attr) info->ReleaseTypeAttr(attr);
    ITypeInfo* info2 = nullptr;
    // Asks with locale 0 this time. The pointer must be the same as for 0x409, so the locale does
    // not lead to a second copy.
    object->GetTypeInfo(0, 0, &info2);
    Check("the same type information every time, with a reference added", info2 == info && info != nullptr);
    if (info2) info2->Release();
    if (info) info->Release();

    DISPID id = 0;
    hr = IdOf(object, L"QN37Boot_Open", &id);
    Check("QN37Boot_Open is DISPID 2", hr == S_OK && id == 2, Format("HRESULT 0x%08lX id %ld", (unsigned long)hr, id));
    hr = IdOf(object, L"QN37Boot_JlinkSetTimeout", &id);
    Check("QN37Boot_JlinkSetTimeout is DISPID 16", hr == S_OK && id == 16,
          Format("HRESULT 0x%08lX id %ld", (unsigned long)hr, id));
    bool all = true;
    std::string wrong;
    // Reads all 16 names and collects the wrong ones, so a single check line reports every bad
    // entry. Index 0 must give DISPID 1 and index 15 DISPID 16.
    for (int i = 0; i < 16; ++i) {
        hr = IdOf(object, kMethodNames[i], &id);
        if (hr != S_OK || id != i + 1) {
            all = false;
            wrong += Narrow(kMethodNames[i]) + Format("=%ld ", id);
        }
    }
    Check("every method has DISPID 1 to 16 in table order", all, wrong);
    // Type library lookups ignore case, so an odd spelling must still find QN37Boot_Go.
    hr = IdOf(object, L"qn37boot_GO", &id);
    Check("a name in other case through the type information's lookup", hr == S_OK && id == 11);
    hr = IdOf(object, L"QN37Boot_Go", &id, 0);
    Check("locale 0 is served", hr == S_OK && id == 11);
    hr = IdOf(object, L"QN37Boot_Nothing", &id);
    CheckHr("an unknown name", hr, DISP_E_UNKNOWNNAME);
    LPOLESTR named[] = {const_cast<LPOLESTR>(L"QN37Boot_Open"), const_cast<LPOLESTR>(L"h_handle")};
    DISPID ids[2] = {0, 0};
    // In the usual convention the names after the first are parameters of that method. This server
    // looks each one up as a member, so h_handle fails, while the ID of the first name is still
    // filled in.
    hr = object->GetIDsOfNames(IID_NULL, named, 2, 0x409, ids);
    Check("a parameter name is looked up as a member and fails", hr == DISP_E_UNKNOWNNAME && ids[0] == 2,
          Format("HRESULT 0x%08lX ids %ld %ld", (unsigned long)hr, ids[0], ids[1]));
    LPOLESTR two[] = {const_cast<LPOLESTR>(L"QN37Boot_Go"), const_cast<LPOLESTR>(L"QN37Boot_Close")};
    // Two method names in one request both succeed, which confirms that each name is looked up on
    // its own.
    hr = object->GetIDsOfNames(IID_NULL, two, 2, 0x409, ids);
    Check("the second name is a member name too", hr == S_OK && ids[0] == 11 && ids[1] == 1);

    // QN37Boot_Write_Int(h_handle 0, uValue 5, uAddress 8, err_code): arguments
    // are passed last to first.
    int err = -1;
    // Invoke takes its arguments in reverse, so args[3] is the first parameter, h_handle, and
    // args[0] the last, err_code. The output goes by reference, which lets Invoke write straight
    // into err.
    VARIANT args[4];
    for (VARIANT& arg : args) VariantInit(&arg);
    args[0].vt = VT_BYREF | VT_I4;
    args[0].plVal = reinterpret_cast<LONG*>(&err);
    args[1].vt = VT_I4;
    args[1].lVal = 8;
    args[2].vt = VT_I4;
    args[2].lVal = 5;
    args[3].vt = VT_I4;
    args[3].lVal = 0;
    DISPPARAMS params = {args, nullptr, 4, 0};
    VARIANT result;
    VariantInit(&result);
    // DISPID 3 is QN37Boot_Write_Int. Handle 0 must produce the same 61441 as the direct call in
    // WriteIntError, which shows that Invoke ends up in the same method with its arguments in
    // order.
    hr = object->Invoke(3, IID_NULL, 0x409, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    Check("Invoke reaches the method on the vtable", hr == S_OK && err == 61441,
          Format("HRESULT 0x%08lX err %d", (unsigned long)hr, err));
    VARIANT one;
    VariantInit(&one);
    one.vt = VT_I4;
    one.lVal = 3;
    DISPPARAMS single = {&one, nullptr, 1, 0};
    // DISPID 14 is QN37Boot_UsbCommType, which takes one integer. The interface ID is reserved and
    // normally IID_NULL; the server is expected to accept another value as well.
    hr = object->Invoke(14, IID_IKORVODLL, 0, DISPATCH_METHOD, &single, nullptr, nullptr, nullptr);
    Check("Invoke with locale 0 and any interface ID", hr == S_OK, Format("HRESULT 0x%08lX", (unsigned long)hr));
    hr = object->Invoke(99, IID_NULL, 0x409, DISPATCH_METHOD, &single, nullptr, nullptr, nullptr);
    CheckHr("Invoke of an unknown DISPID", hr, DISP_E_MEMBERNOTFOUND);
    object->Release();
}

// Removes the type library registration while an object is alive. The late-bound calls must fail
// with the loader's own error, direct calls must go on working, and the same object must recover
// after registration. The path must name the server DLL, and the library must be registered at the
// start.
void NoTypeLib(const std::wstring& path)
{
    IKORVODLL* object = Create();
    Check("object without a registered type library", object != nullptr);
    if (object == nullptr) return;
    // Runs before the object's first use of its type information, so nothing loaded earlier can
    // answer the calls below. Version, locale and platform have to match the registered library.
    HRESULT hr = UnRegisterTypeLib(LIBID_KORVO_DLLLib, 1, 0, 0x409, SYS_WIN32);
    CheckHr("type library registration removed", hr, S_OK);

    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
    hr = object->GetTypeInfo(0, 0x409, &info);
    Check("GetTypeInfo fails with the loading error", hr == TYPE_E_LIBNOTREGISTERED && info == nullptr,
          Format("HRESULT 0x%08lX", (unsigned long)hr));
    DISPID id = 0;
    // The error must arrive unchanged; DISP_E_UNKNOWNNAME, for instance, would wrongly tell a
    // client that the method does not exist.
    CheckHr("GetIDsOfNames fails with the loading error", IdOf(object, L"QN37Boot_Go", &id), TYPE_E_LIBNOTREGISTERED);
    VARIANT one;
    VariantInit(&one);
    one.vt = VT_I4;
    one.lVal = 1;
    DISPPARAMS single = {&one, nullptr, 1, 0};
    hr = object->Invoke(14, IID_NULL, 0x409, DISPATCH_METHOD, &single, nullptr, nullptr, nullptr);
    CheckHr("Invoke fails with the loading error", hr, TYPE_E_LIBNOTREGISTERED);
    // Calls through the vtable need no type information, so a missing registration must not affect
    // them.
    Check("vtable calls still work", WriteIntError(object, 0) == 61441 && object->QN37Boot_UsbCommType(0) == S_OK);

    // The DLL is already in the process, so this adds a reference, which FreeLibrary returns
    // below. Registering also puts back what this test removed from the machine.
    HMODULE module = LoadLibraryW(path.c_str());
    hr = module ? Export<RegisterFn>(module, "DllRegisterServer")() : E_FAIL;
    CheckHr("registered again", hr, S_OK);
    // Uses the object that has just failed: had it remembered the error, this lookup would fail
    // although the library is registered again.
    hr = IdOf(object, L"QN37Boot_Go", &id);
    Check("the failure was not cached: the same object loads it now", hr == S_OK && id == 11,
          Format("HRESULT 0x%08lX", (unsigned long)hr));
    if (module) FreeLibrary(module);
    object->Release();
}

// ------------------------------------------------------------ type library

struct ParamSpec {
    const wchar_t* name;
    VARTYPE type;  // of the pointee for pointers
    // True for exactly one level of indirection, such as int*.
    bool pointer;
    // The PARAMFLAG_FIN and PARAMFLAG_FOUT bits, with both set for a parameter that goes in and
    // out.
    USHORT direction;
};

// The expected description of one method. Its number is not stored: the position in the list from
// Methods decides the expected DISPID and vtable slot.
struct MethodSpec {
    const wchar_t* name;
    const wchar_t* help;
    std::vector<ParamSpec> params;
};

constexpr USHORT kIn = PARAMFLAG_FIN;
constexpr USHORT kOut = PARAMFLAG_FOUT;

// The order is part of the expectation: entry i must have DISPID i + 1 and vtable slot 7 + i.
// Moving or inserting an entry therefore changes what is demanded of all entries after it. The
// list is built on the first call and shared from then on.
const std::vector<MethodSpec>& Methods()
{
    static const std::vector<MethodSpec> methods = {
        {L"QN37Boot_Close", L"method QN37Boot_Close", {{L"h_handle", VT_INT, false, kIn}}},
        {L"QN37Boot_Open", L"method QN37Boot_Open", {{L"name", VT_UI1, true, kIn}, {L"h_handle", VT_INT, true, kOut}}},
        {L"QN37Boot_Write_Int",
         L"method QN37Boot_Write_Int",
         {{L"h_handle", VT_INT, false, kIn},
          {L"uValue", VT_INT, false, kIn},
          {L"uAddress", VT_INT, false, kIn},
          {L"err_code", VT_INT, true, kOut}}},
        {L"QN37Boot_Write_Short",
         L"method QN37Boot_Write_Short",
         {{L"h_handle", VT_INT, false, kIn},
          {L"wValue", VT_I2, false, kIn},
          {L"uAddress", VT_INT, false, kIn},
          {L"err_code", VT_INT, true, kOut}}},
        {L"QN37Boot_Write_Byte",
         L"method QN37Boot_Write_Byte",
         {{L"h_handle", VT_INT, false, kIn},
          {L"bValue", VT_UI1, false, kIn},
          {L"uAddress", VT_INT, false, kIn},
          {L"err_code", VT_INT, true, kOut}}},
        {L"QN37Boot_Write_Data",
         L"method QN37Boot_Write_Data",
         {{L"h_handle", VT_INT, false, kIn},
          {L"uAddress", VT_INT, false, kIn},
          {L"bValue", VT_UI1, true, kIn},
          {L"uSize", VT_INT, false, kIn},
          {L"err_code", VT_INT, true, kOut}}},
        {L"QN37Boot_Read_Int",
         L"method QN37Boot_Read_Int",
         {{L"h_handle", VT_INT, false, kIn},
          {L"uValue", VT_INT, true, kOut},
          {L"uAddress", VT_INT, false, kIn},
          {L"err_code", VT_INT, true, kOut}}},
        {L"QN37Boot_Read_Short",
         L"method QN37Boot_Read_Short",
         {{L"h_handle", VT_INT, false, kIn},
          {L"wValue", VT_I2, true, kOut},
          {L"uAddress", VT_INT, false, kIn},
          {L"err_code", VT_INT, true, kOut}}},
        {L"QN37Boot_Read_Byte",
         L"method QN37Boot_Read_Byte",
         {{L"h_handle", VT_INT, false, kIn},
          {L"bValue", VT_UI1, true, kOut},
          {L"uAddress", VT_INT, false, kIn},
          {L"err_code", VT_INT, true, kOut}}},
        {L"QN37Boot_Read_Data",
         L"method QN37Boot_Read_Data",
         {{L"h_handle", VT_INT, false, kIn},
          {L"uAddress", VT_INT, false, kIn},
          {L"bValue", VT_UI1, true, kOut},
          {L"uSize", VT_INT, false, kIn},
          {L"err_code", VT_INT, true, kOut}}},
        {L"QN37Boot_Go",
         L"method QN37Boot_Go",
         {{L"h_handle", VT_INT, false, kIn}, {L"uAddress", VT_INT, false, kIn}, {L"err_code", VT_INT, true, kOut}}},
        {L"QN37Boot_Scan", L"method QN37Boot_Scan", {{L"pDevList", VT_UI1, true, kIn | kOut}}},
        {L"QN37Boot_JlinkSetSpeed",
         L"method QN37Boot_JlineSetSpeed",
         {{L"h_handle", VT_INT, false, kIn}, {L"uSpeed", VT_INT, false, kIn}}},
        {L"QN37Boot_UsbCommType", L"method QN37Boot_UsbCommType", {{L"type", VT_INT, false, kIn}}},
        {L"QN37Boot_JlinkInterface", L"method QN37Boot_JlinkInterface", {{L"type", VT_INT, false, kIn}}},
        {L"QN37Boot_JlinkSetTimeout", L"method QN37Boot_JlinkSetTimeout", {{L"uTimeout", VT_INT, false, kIn}}},
    };
    return methods;
}

// Returns the help text or the name of a member, or of the type itself for MEMBERID_NIL. A missing
// text comes back as an empty string.
std::wstring DocString(ITypeInfo* info, MEMBERID id, bool help)
{
    // Starting from null makes a failed call look like a missing text and keeps the two
    // SysFreeString calls valid.
    BSTR name = nullptr, doc = nullptr;
    info->GetDocumentation(id, &name, &doc, nullptr, nullptr);
    std::wstring text = (help ? doc : name) ? (help ? doc : name) : L"";
    SysFreeString(name);
    SysFreeString(doc);
    return text;
}

// Compares one method of the vtable view with its specification. Differences are gathered in one
// string, so a method gives one check line that names everything wrong with it.
void CheckMethod(ITypeInfo* info, UINT index, const MethodSpec& spec)
{
    std::string tag = Narrow(spec.name);
    FUNCDESC* func = nullptr;
    if (FAILED(info->GetFuncDesc(index, &func))) {
        Check(tag, false, "no function description");
        return;
    }
    std::string problems;
    if (func->memid != static_cast<MEMBERID>(index + 1)) problems += Format("memid %ld; ", func->memid);
    // IUnknown takes three slots and IDispatch four, so the first own method is in slot 7. With
    // 4-byte pointers that is offset 28 for index 0 and 88 for index 15.
    if (func->oVft != static_cast<SHORT>((7 + index) * sizeof(void*)))
        problems += Format("vtable offset %d; ", func->oVft);
    if (func->funckind != FUNC_PUREVIRTUAL || func->invkind != INVOKE_FUNC || func->callconv != CC_STDCALL) {
        problems += "kind; ";
    }
    if (func->elemdescFunc.tdesc.vt != VT_HRESULT) problems += "return type; ";
    if (func->cParams != static_cast<SHORT>(spec.params.size())) problems += Format("%d parameters; ", func->cParams);
    // Room for the method name and seven parameters; the longest method in the list has five.
    BSTR names[8] = {};
    UINT got = 0;
    info->GetNames(func->memid, names, 8, &got);
    if (got == 0 || std::wcscmp(names[0], spec.name) != 0) problems += "name; ";
    // Bounded by both counts: if the numbers of parameters differ, which is reported above, the
    // loop still stays inside the shorter list.
    for (SHORT i = 0; i < func->cParams && i < static_cast<SHORT>(spec.params.size()); ++i) {
        const ParamSpec& want = spec.params[i];
        const ELEMDESC& param = func->lprgelemdescParam[i];
        const TYPEDESC* type = &param.tdesc;
        bool pointer = type->vt == VT_PTR;
        // Steps through one pointer level to compare the type behind it. An int* arrives as VT_PTR
        // leading to VT_INT and matches a specification of VT_INT with pointer set.
        if (pointer) type = type->lptdesc;
        if (pointer != want.pointer || type->vt != want.type) problems += Format("type of parameter %d; ", i);
        // Other flags are masked out, so only the in and out bits have to agree.
        if ((param.paramdesc.wParamFlags & (PARAMFLAG_FIN | PARAMFLAG_FOUT)) != want.direction) {
            problems += Format("direction of parameter %d; ", i);
        }
        // Entry 0 is the method name, so parameter i is found at i + 1. The test against got keeps
        // a missing name from reaching wcscmp as null.
        if (static_cast<UINT>(i + 1) >= got || std::wcscmp(names[i + 1], want.name) != 0) {
            problems += Format("name of parameter %d; ", i);
        }
    }
    // Covers all eight entries; SysFreeString accepts the null ones.
    for (BSTR& name : names) SysFreeString(name);
    if (DocString(info, func->memid, true) != spec.help) problems += "help string; ";
    // Comes after the help string check, because that one still reads memid from the description.
    info->ReleaseFuncDesc(func);
    Check(tag, problems.empty(), problems);
}

void TypeLibrary(const std::wstring& path)
{
    ITypeLib* library = nullptr;
    // REGKIND_NONE reads the library without registering it, so this group leaves the registry as
    // it was.
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
    Check("type library from the DLL's resource 1", hr == S_OK && library != nullptr);
    if (library == nullptr) return;
    TLIBATTR* libAttr = nullptr;
    library->GetLibAttr(&libAttr);
    // LIBFLAG_FHASDISKIMAGE is left out of the comparison because it reflects how the library is
    // stored on disk and not how it was declared.
    Check("library GUID, 1.0, locale 0x409, win32, no flags",
          libAttr && IsEqualGUID(libAttr->guid, LIBID_KORVO_DLLLib) && libAttr->wMajorVerNum == 1 &&
              libAttr->wMinorVerNum == 0 && libAttr->lcid == 0x409 && libAttr->syskind == SYS_WIN32 &&
              (libAttr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE) == 0);
    if (libAttr) library->ReleaseTLibAttr(libAttr);
    BSTR name = nullptr, doc = nullptr;
    // Index -1 asks for the texts of the library itself instead of one of its types.
    library->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
    CheckText("library name", name, L"KORVO_DLLLib");
    CheckText("library help string", doc, L"KORVO_DLL 1.0 Type Library");
    SysFreeString(name);
    SysFreeString(doc);
    // The interface counts once although it is dual; its second view is reached through the first
    // one further down.
    Check("two types: the interface and the class", library->GetTypeInfoCount() == 2);

    ITypeInfo* coclass = nullptr;
    library->GetTypeInfoOfGuid(CLSID_KORVODLL, &coclass);
    TYPEATTR* attr = nullptr;
    if (coclass) coclass->GetTypeAttr(&attr);
    Check("class KORVODLL is creatable with one interface",
          attr && attr->typekind == TKIND_COCLASS && (attr->wTypeFlags & TYPEFLAG_FCANCREATE) && attr->cImplTypes == 1);
    if (attr) coclass->ReleaseTypeAttr(attr);
    if (coclass) {
        CheckText("class name", DocString(coclass, MEMBERID_NIL, false).c_str(), L"KORVODLL");
        CheckText("class help string", DocString(coclass, MEMBERID_NIL, true).c_str(), L"KORVODLL Class");
        INT flags = 0;
        HREFTYPE ref = 0;
        ITypeInfo* implemented = nullptr;
        coclass->GetImplTypeFlags(0, &flags);
        // The class has one interface, so index 0 is the one to follow: first to a reference, then
        // to the type information behind it.
        coclass->GetRefTypeOfImplType(0, &ref);
        coclass->GetRefTypeInfo(ref, &implemented);
        TYPEATTR* implAttr = nullptr;
        if (implemented) implemented->GetTypeAttr(&implAttr);
        // Equality, not a bit test: a flag such as source or restricted next to the default one
        // must fail.
        Check("its default interface is IKORVODLL",
              flags == IMPLTYPEFLAG_FDEFAULT && implAttr && IsEqualGUID(implAttr->guid, IID_IKORVODLL));
        if (implAttr) implemented->ReleaseTypeAttr(implAttr);
        if (implemented) implemented->Release();
        coclass->Release();
    }

    ITypeInfo* dispatchView = nullptr;
    // For a dual interface the lookup by GUID returns the dispatch view, which is why the kind
    // expected is TKIND_DISPATCH.
    library->GetTypeInfoOfGuid(IID_IKORVODLL, &dispatchView);
    attr = nullptr;
    if (dispatchView) dispatchView->GetTypeAttr(&attr);
    Check("IKORVODLL's dispatch view is dual",
          attr && attr->typekind == TKIND_DISPATCH && (attr->wTypeFlags & TYPEFLAG_FDUAL));
    if (attr) dispatchView->ReleaseTypeAttr(attr);
    if (dispatchView == nullptr) return;
    CheckText("interface help string", DocString(dispatchView, MEMBERID_NIL, true).c_str(), L"IKORVODLL Interface");

    HREFTYPE ref = 0;
    ITypeInfo* vtableView = nullptr;
    // On a dual interface the index -1 stands for the partner view, here the vtable one. Vtable
    // offsets, pure virtual methods and HRESULT returns are described there.
    dispatchView->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref);
    dispatchView->GetRefTypeInfo(ref, &vtableView);
    attr = nullptr;
    if (vtableView) vtableView->GetTypeAttr(&attr);
    // The 23 slots are 3 of IUnknown, 4 of IDispatch and 16 own methods, 92 bytes with 4-byte
    // pointers.
    Check("vtable view: dual, OLE-automation compatible, 16 methods in 23 slots",
          attr && attr->typekind == TKIND_INTERFACE && (attr->wTypeFlags & TYPEFLAG_FDUAL) &&
              (attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION) && attr->cFuncs == 16 &&
              attr->cbSizeVft == 23 * sizeof(void*),
          attr ? Format("%d methods, %d bytes", attr->cFuncs, attr->cbSizeVft) : std::string("no view"));
    if (attr) vtableView->ReleaseTypeAttr(attr);
    if (vtableView) {
        for (UINT i = 0; i < Methods().size(); ++i) CheckMethod(vtableView, i, Methods()[i]);
        HREFTYPE baseRef = 0;
        ITypeInfo* base = nullptr;
        ITypeLib* baseLibrary = nullptr;
        UINT index = 0;
        // In the vtable view, index 0 is the base interface.
        vtableView->GetRefTypeOfImplType(0, &baseRef);
        vtableView->GetRefTypeInfo(baseRef, &base);
        if (base) base->GetContainingTypeLib(&baseLibrary, &index);
        TLIBATTR* baseAttr = nullptr;
        if (baseLibrary) baseLibrary->GetLibAttr(&baseAttr);
        static const GUID stdole = {0x00020430, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
        // Both the name and the library it comes from are checked, since another library could
        // define a type called IDispatch as well.
        Check("derives from IDispatch of stdole2.tlb", base && DocString(base, MEMBERID_NIL, false) == L"IDispatch" &&
                                                           baseAttr && IsEqualGUID(baseAttr->guid, stdole));
        if (baseAttr) baseLibrary->ReleaseTLibAttr(baseAttr);
        if (baseLibrary) baseLibrary->Release();
        if (base) base->Release();
        vtableView->Release();
    }
    dispatchView->Release();
    library->Release();
}

// --------------------------------------------------------------- resources

std::wstring VersionString(const std::vector<BYTE>& block, const wchar_t* field, bool* present)
{
    // The table name joins the language 0409 and the code page 04B0 in hex, which is 1200 in
    // decimal: the same pair that Resources expects in the Translation entry.
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + field;
    void* value = nullptr;
    UINT length = 0;
    *present = VerQueryValueW(block.data(), query.c_str(), &value, &length) != 0;
    // The flag is set before this return, so a field that exists with an empty value can be told
    // from one that is missing. Several of the expected strings are empty but must be there.
    if (!*present || value == nullptr || length == 0) return std::wstring();
    return static_cast<const wchar_t*>(value);
}

void Resources(const std::wstring& path)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<BYTE> block(size);
    // The size is tested first, so the block is not read when there is no version resource.
    Check("version block", size != 0 && GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    if (size == 0) return;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The pointer returned lies inside the block, so it needs no freeing and stays valid as long
    // as the block does.
    VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length);
    // Each half packs two 16-bit numbers: 0x00010000 is 1.0 and 0x00000002 is 0.2, together
    // 1.0.0.2. Flag bits count only where the mask declares them valid.
    Check("fixed part: 1.0.0.2, DLL for 32-bit Windows, no flags",
          fixed && fixed->dwFileVersionMS == 0x00010000 && fixed->dwFileVersionLS == 0x00000002 &&
              fixed->dwProductVersionMS == 0x00010000 && fixed->dwProductVersionLS == 0x00000002 &&
              fixed->dwFileType == VFT_DLL && fixed->dwFileOS == VOS__WINDOWS32 &&
              (fixed->dwFileFlags & fixed->dwFileFlagsMask) == 0);
    WORD* translation = nullptr;
    VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length);
    // The entry consists of two 16-bit words, so at least 4 bytes must be present before both are
    // read.
    Check("language 0x0409, code page 1200",
          translation && length >= 4 && translation[0] == 0x0409 && translation[1] == 1200);

    const std::pair<const wchar_t*, const wchar_t*> strings[] = {
        {L"FileVersion", L"1, 0, 0, 2"},
        {L"ProductVersion", L"1, 0, 0, 2"},
        {L"FileDescription", L"KORVO_DLL Module"},
        {L"ProductName", L"KORVO_DLL Module"},
        {L"InternalName", L"KORVO_DLL"},
        {L"OriginalFilename", L"KORVO_DLL.DLL"},
        {L"OLESelfRegister", L""},
        {L"Comments", L""},
        {L"CompanyName", L""},
        {L"LegalTrademarks", L""},
        {L"PrivateBuild", L""},
        {L"SpecialBuild", L""},
    };
    for (const auto& entry : strings) {
        bool present = false;
        std::wstring value = VersionString(block, entry.first, &present);
        Check("version string " + Narrow(entry.first), present && value == entry.second,
              present ? "'" + Narrow(value.c_str()) + "'" : std::string("missing"));
    }

    // Maps the file for its resources alone; no code of the DLL runs, and its dependencies are not
    // loaded.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    Check("DLL as data", module != nullptr);
    if (module == nullptr) return;
    // Zeroed beforehand, so a string that cannot be loaded compares as empty and fails the check.
    wchar_t text[64] = {};
    LoadStringW(module, 100, text, 64);
    CheckText("string 100", text, L"KORVO_DLL");
    Check("TYPELIB 1", FindResourceW(module, MAKEINTRESOURCEW(1), L"TYPELIB") != nullptr);
    HRSRC script = FindResourceW(module, MAKEINTRESOURCEW(102), L"REGISTRY");
    Check("REGISTRY 102", script != nullptr && SizeofResource(module, script) > 0);
    FreeLibrary(module);
}

// ----------------------------------------------------------- no memory

// The DLL's own import of the C runtime's malloc is redirected here, so that
// exactly one allocation, the one numbered g_failAt, fails.
using MallocFn = void*(__cdecl*)(size_t);
// Has to be set before the import is redirected, because RationedMalloc passes its requests on to
// it.
MallocFn g_realMalloc = nullptr;
long g_allocations = 0;
// With -1 no allocation fails, since the counter starts from 0.
long g_failAt = -1;

// Stands in for malloc and must keep its calling convention. The number is compared before it is
// raised, so numbering starts at 0 and a g_failAt of 2 makes the third request fail. Counting goes
// on after a failure, which lets NoMemory see whether the chosen allocation was reached.
extern "C" void* __cdecl RationedMalloc(size_t size)
{
    if (g_allocations++ == g_failAt) return nullptr;
    return g_realMalloc(size);
}

// Walks the import tables of a loaded module and returns the address of the slot holding the
// function's address, not the function itself, so that Patch can replace it. The result is null if
// the module does not import that function by name from that DLL.
void** ImportSlot(HMODULE module, const char* dllName, const char* function)
{
    BYTE* base = reinterpret_cast<BYTE*>(module);
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The table has no stored length here; an entry whose Name is 0 ends it.
    for (auto entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name; ++entry) {
        if (lstrcmpiA(reinterpret_cast<char*>(base + entry->Name), dllName) != 0) continue;
        // The loader overwrites the second table with real addresses, while the first still leads
        // to the names. Walking both in step links a name to its slot.
        auto names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal has no name entry, so its value must not be followed as an
            // address.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<char*>(byName->Name), function) == 0) {
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

// Returns false with the slot untouched if the page cannot be made writable.
bool Patch(void** slot, void* function)
{
    DWORD old = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return false;
    *slot = function;
    // Puts the former protection back. VirtualProtect requires a place for the previous value, so
    // the variable is used again.
    VirtualProtect(slot, sizeof *slot, old, &old);
    return true;
}

// Each allocation of the call fails in turn; the call has to report it and
// leave the host running, and succeed once no allocation fails.
void NoMemory(const std::wstring& path)
{
    HMODULE module = LoadLibraryW(path.c_str());
    Check("DLL loads", module != nullptr, Format("error %lu", GetLastError()));
    if (module == nullptr) return;
    void** slot = ImportSlot(module, "msvcrt.dll", "malloc");
    Check("the DLL takes malloc from msvcrt.dll", slot != nullptr);
    if (slot == nullptr) return;
    // Read before the patch; afterwards the slot holds the replacement, and passing requests on
    // would call itself without end.
    g_realMalloc = reinterpret_cast<MallocFn>(*slot);
    Check("malloc redirected", Patch(slot, reinterpret_cast<void*>(&RationedMalloc)));
    // Unregistering runs second, so it has a full registration to remove. That leaves the server
    // unregistered until the last step of this function.
    const std::pair<const char*, RegisterFn> calls[] = {
        {"DllRegisterServer", Export<RegisterFn>(module, "DllRegisterServer")},
        {"DllUnregisterServer", Export<RegisterFn>(module, "DllUnregisterServer")},
    };
    for (const auto& call : calls) {
        std::string wrong;
        HRESULT hr = E_FAIL;
        long failAt = 0;
        // If a call makes 3 allocations, the runs with failAt 0, 1 and 2 each lose one. In the run
        // with 3 the counter ends at 3, which is not above failAt, so nothing failed and the loop
        // stops with the HRESULT of a clean run. The upper bound ends the loop if the number of
        // allocations keeps growing.
        for (; failAt < 100000; ++failAt) {
            g_allocations = 0;
            g_failAt = failAt;
            hr = call.second();
            bool failed = g_allocations > failAt;
            if (!failed) break;
            if (hr != E_OUTOFMEMORY) wrong += Format("allocation %ld: 0x%08lX; ", failAt, (unsigned long)hr);
        }
        // Switches failing off, so that nothing between the runs loses memory.
        g_failAt = -1;
        // Requires at least one failed allocation; with none, the redirection had no effect and
        // the test would pass without testing anything.
        Check(std::string(call.first) + " reports every failed allocation as E_OUTOFMEMORY",
              failAt > 0 && wrong.empty(), Format("%ld allocations; ", failAt) + wrong);
        CheckHr(std::string(call.first) + " once no allocation fails", hr, S_OK);
    }
    // The real malloc goes back in before the final registration and before the module is let go.
    Patch(slot, reinterpret_cast<void*>(g_realMalloc));
    CheckHr("registered again", calls[0].second(), S_OK);
    FreeLibrary(module);
}

// ------------------------------------------------------------------- pipes

// Needs a probe: the probe simulator beside this program and a scenario.
void Pipes()
{
    // Two objects are used throughout to show that probes and handles belong to the module and not
    // to the object that opened them.
    IKORVODLL* first = Create();
    IKORVODLL* second = Create();
    Check("two objects", first && second && first != second);
    if (!first || !second) return;

    // The scan gets an array of 16 text buffers of 300 bytes, closed by a null pointer. The
    // method's parameter is a plain byte pointer, hence the cast of the array.
    std::vector<std::vector<unsigned char>> buffers(16, std::vector<unsigned char>(300));
    unsigned char* list[17];
    for (int i = 0; i < 16; ++i) list[i] = buffers[i].data();
    list[16] = nullptr;
    first->QN37Boot_Scan(reinterpret_cast<unsigned char*>(list));
    bool listed = false;
    for (int i = 0; i < 16 && list[i]; ++i)
        listed |= std::strcmp(reinterpret_cast<char*>(list[i]), "\\jlink\\ARM0\\SN:111") == 0;
    Check("the scan through the first object lists the probe", listed);

    // Opens by a shorter name than the one listed, without the serial number part. The handle
    // stays 0 if the open fails.
    int handle = 0;
    first->QN37Boot_Open(reinterpret_cast<unsigned char*>(const_cast<char*>("\\jlink\\ARM0")), &handle);
    Check("opened through the first object", handle != 0);
    if (handle == 0) return;
    int err = -1;
    // The handle came from the first object; writing with it through the second works only if both
    // share the same table of handles.
    second->QN37Boot_Write_Int(handle, 0x1234ABCD, 0x20000100, &err);
    Check("written through the second object", err == 0, Format("err %d", err));
    int value = 0;
    err = -1;
    first->QN37Boot_Read_Int(handle, &value, 0x20000100, &err);
    Check("read back through the first", err == 0 && value == 0x1234ABCD, Format("err %d value 0x%08X", err, value));
    second->QN37Boot_Close(handle);
    // A closed handle must answer exactly like one that was never valid, whichever object closed
    // it.
    Check("closed through the second object: gone for the first", WriteIntError(first, handle) == 61441);

    // A closed pipe has left the registry: scan again to open it again.
    for (int i = 0; i < 16; ++i) list[i] = buffers[i].data();
    second->QN37Boot_Scan(reinterpret_cast<unsigned char*>(list));
    handle = 0;
    second->QN37Boot_Open(reinterpret_cast<unsigned char*>(const_cast<char*>("\\jlink\\ARM0")), &handle);
    Check("opened again", handle != 0);
    first->Release();
    second->Release();
    // Both objects are gone, but the DLL has not been asked to unload, so the open handle should
    // have outlived them.
    IKORVODLL* later = Create();
    Check("new object after the last one was released", later != nullptr);
    if (later == nullptr) return;
    // Cleared again, so that the value read can come from this call alone. It must still be the
    // number written before the objects were released.
    value = 0;
    err = -1;
    later->QN37Boot_Read_Int(handle, &value, 0x20000100, &err);
    Check("releasing the last object left the pipe open", err == 0 && value == 0x1234ABCD,
          Format("err %d value 0x%08X", err, value));
    // With no object left, the connected probe still keeps the DLL: an
    // unload would strand the connection (the test reads the probe's log).
    later->Release();
    // No object, class object or lock is left, so S_FALSE can be due only to the open connection.
    CheckHr("a connected probe holds the module", CanUnloadNow(), S_FALSE);
    CoFreeUnusedLibrariesEx(0, 0);
    Check("not unloaded with the probe connected", ServerModule() != nullptr);
    // Closing needs an interface pointer, so an object is created for it. The handle is a plain
    // number and remains valid in the meantime.
    later = Create();
    if (later == nullptr) return;
    later->QN37Boot_Close(handle);
    later->Release();
    CheckHr("free once the host closed the link", CanUnloadNow(), S_OK);
    CoFreeUnusedLibrariesEx(0, 0);
    Check("unloaded once the link is closed", ServerModule() == nullptr);
}

// Needs the port listed and a board on it. A listed port that was never
// opened does not hold the module; an open one does until it is closed.
void PortUnload(const std::wstring& device)
{
    // The same life cycle as at the end of Pipes, for a port whose name comes from the command
    // line.
    IKORVODLL* object = Create();
    Check("object", object != nullptr);
    if (object == nullptr) return;
    std::vector<std::vector<unsigned char>> buffers(16, std::vector<unsigned char>(300));
    unsigned char* list[17];
    for (int i = 0; i < 16; ++i) list[i] = buffers[i].data();
    list[16] = nullptr;
    object->QN37Boot_Scan(reinterpret_cast<unsigned char*>(list));
    object->Release();
    // The scan has filled the server's list of ports, but a port that is merely known must not
    // block unloading.
    CheckHr("listed ports that are not open hold nothing", CanUnloadNow(), S_OK);

    object = Create();
    if (object == nullptr) return;
    // A local copy is needed because the method takes a non-const byte pointer; &name[0] gives
    // writable, null-terminated text.
    std::string name = Narrow(device.c_str());
    int handle = 0;
    object->QN37Boot_Open(reinterpret_cast<unsigned char*>(&name[0]), &handle);
    Check("opened " + name, handle != 0);
    // Leaves the open port as the one thing that can hold the module.
    object->Release();
    CheckHr("an open port holds the module", CanUnloadNow(), S_FALSE);
    CoFreeUnusedLibrariesEx(0, 0);
    Check("not unloaded with the port open", ServerModule() != nullptr);

    // The port was opened through an object that no longer exists; the handle alone has to be
    // enough to close it.
    object = Create();
    if (object == nullptr) return;
    object->QN37Boot_Close(handle);
    object->Release();
    CheckHr("free once the port is closed", CanUnloadNow(), S_OK);
    CoFreeUnusedLibrariesEx(0, 0);
    Check("unloaded once the port is closed", ServerModule() == nullptr);
}

}  // namespace

// Runs one group in a fresh process, so leftovers such as a loaded DLL or an open handle cannot
// affect another group. Exit code 2 means a wrong call, 1 a failed check and 0 success.
int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::printf("usage: server_checks <group> [<dll path> | <device name>]\n");
        return 2;
    }
    std::wstring group = argv[1];
    // One argument with two meanings: portunload reads it as a device name, the other groups that
    // take it as the path of the DLL. It is empty if not given.
    std::wstring path = argc > 2 ? argv[2] : L"";
    // The tests run on this one thread in a single-threaded apartment, so the server's objects can
    // be called directly without a proxy.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The groups that need the argument capture it by reference, which holds because it lives
    // until the end of this function.
    const std::map<std::wstring, std::function<void()>> groups = {
        {L"identity", Identity},
        {L"aggregation", Aggregation},
        {L"classobject", [&] { ClassObject(path); }},
        {L"unload", Unload},
        {L"dispatch", Dispatch},
        {L"notypelib", [&] { NoTypeLib(path); }},
        {L"typelib", [&] { TypeLibrary(path); }},
        {L"resources", [&] { Resources(path); }},
        {L"nomemory", [&] { NoMemory(path); }},
        {L"pipes", Pipes},
        {L"portunload", [&] { PortUnload(path); }},
    };
    auto found = groups.find(group);
    if (found == groups.end()) {
        std::printf("unknown group\n");
        return 2;
    }
    found->second();
    CoUninitialize();
    // Printed after COM has shut down, so a crash in a group or during the shutdown shows as a
    // missing END line.
    std::printf("END %s %d\n", Narrow(group.c_str()).c_str(), g_failures);
    return g_failures == 0 ? 0 : 1;
}
