// The in-process object's COM face under Wine, run by test_inprocess.py:
// identity, counts and the IDispatch methods. Prints one "ok <check>" or
// "FAIL <check>: <detail>" line per check, then "END <failures>"; exit code 0
// only when nothing failed.
#include <windows.h>

#include <cstdio>
#include <string>

#include "wiring/in_process.h"

namespace {

// Both groups of checks report through Check, which adds failures here; main runs them in turn,
// prints the total and derives the exit code from it. A failed check does not stop the run, so
// later ones still report.
int g_failures = 0;

void Check(const std::string& name, bool passed, const std::string& detail = std::string())
{
    if (passed) {
        std::printf("ok %s\n", name.c_str());
    } else {
        ++g_failures;
        std::printf("FAIL %s: %s\n", name.c_str(), detail.c_str());
    }
    // Flushed after each check, so that a crash in a later call cannot lose the lines already
    // printed.
    std::fflush(stdout);
}

std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

void Identity()
{
    CKorvoInProcess* object = CKorvoInProcess::Create().release();  // count 1
    IKORVODLL* dual = object;
    struct Case {
        const char* name;
        const IID* iid;
    };
    const Case cases[] = {{"IUnknown", &IID_IUnknown}, {"IDispatch", &IID_IDispatch}, {"IKORVODLL", &IID_IKORVODLL}};
    // References held so far: one from Create, plus one for each QueryInterface below, so 4 after
    // the three cases.
    ULONG expected = 1;
    for (const Case& c : cases) {
        void* out = nullptr;
        HRESULT hr = dual->QueryInterface(*c.iid, &out);
        ++expected;
        Check(std::string("QueryInterface ") + c.name + " gives the one pointer",
              hr == S_OK && out == static_cast<void*>(dual), Hex(hr));
        // Each answer holds a reference of its own.
        ULONG count = dual->AddRef();
        Check(std::string("QueryInterface ") + c.name + " counts", count == expected + 1,
              std::to_string(count) + ", expected " + std::to_string(expected + 1));
        // Takes back the AddRef that served only to read the count: in the first case it returns
        // 3, and this restores 2.
        dual->Release();
    }

    // Starts non-null, so that a null afterwards shows that the failing call cleared it.
    void* out = reinterpret_cast<void*>(1);
    HRESULT hr = dual->QueryInterface(IID_IClassFactory, &out);
    Check("another interface: E_NOINTERFACE and a null pointer", hr == E_NOINTERFACE && out == nullptr, Hex(hr));
    hr = dual->QueryInterface(IID_IUnknown, nullptr);
    Check("no place for the answer: E_POINTER", hr == E_POINTER, Hex(hr));

    ULONG count = 0;
    // Gives back every reference by hand, expecting 3, 2, 1, 0. The first other count ends the
    // loop, since a further Release could reach a destroyed object.
    for (ULONG left = expected; left > 0; --left) {
        count = dual->Release();
        if (count != left - 1) break;
    }
    Check("the last release gives 0", count == 0, std::to_string(count));
}

void Dispatch()
{
    CKorvoInProcess::Ref object = CKorvoInProcess::Create();
    // Borrowed from the Ref above, so it takes no Release of its own.
    IDispatch* dispatch = object.get();
    UINT count = 7;
    HRESULT hr = dispatch->GetTypeInfoCount(&count);
    Check("GetTypeInfoCount: E_NOTIMPL", hr == E_NOTIMPL, Hex(hr));
    ITypeInfo* info = nullptr;
    hr = dispatch->GetTypeInfo(0, 0x409, &info);
    Check("GetTypeInfo: E_NOTIMPL", hr == E_NOTIMPL, Hex(hr));
    OLECHAR name[] = L"QN37Boot_Close";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id);
    Check("GetIDsOfNames: E_NOTIMPL", hr == E_NOTIMPL, Hex(hr));
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    hr = dispatch->Invoke(1, IID_NULL, 0x409, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
    Check("Invoke: E_NOTIMPL", hr == E_NOTIMPL, Hex(hr));
}

}  // namespace

int main()
{
    Identity();
    Dispatch();
    std::printf("END %d\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
