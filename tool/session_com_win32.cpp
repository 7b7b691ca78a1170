// Windows session: an early-bound client of the registered DLL, exactly as a
// customer's host is; where the class is not registered, the KORVO_DLL.DLL
// beside korvo.exe through its class object, so an unpacked folder works.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <string>

#include "KORVO_DLL_h.h"
#include "base/trace.h"
#include "tool/object_session.h"
#include "tool/session_factory.h"

namespace {

constexpr wchar_t kProgId[] = L"KORVO_DLL.KORVODLL";

std::string HexResult(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

class ComSession final : public ObjectSession {
public:
    explicit ComSession(IKORVODLL* object) : ObjectSession(object), m_object(object) {}
    ~ComSession() override
    {
        m_object->Release();
        CoUninitialize();
    }

private:
    IKORVODLL* m_object;
};

std::string BesideUs()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path, n < sizeof path ? n : 0);
    const size_t slash = folder.find_last_of("\\/");
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    return folder + "\\KORVO_DLL.DLL";
}

using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// The class object of the DLL beside us, without the registry.
IKORVODLL* CreateBesideUs(const std::string& path, std::string& why)
{
    HMODULE dll = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll == nullptr) {
        why = path + " cannot be loaded (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    auto entry = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
    if (entry == nullptr) {
        why = path + " exports no DllGetClassObject";
        return nullptr;
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = entry(CLSID_KORVODLL, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) {
        why = path + ": DllGetClassObject failed (" + HexResult(hr) + ")";
        return nullptr;
    }
    IKORVODLL* object = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IKORVODLL, reinterpret_cast<void**>(&object));
    factory->Release();
    if (FAILED(hr)) {
        why = path + ": CreateInstance failed (" + HexResult(hr) + ")";
        return nullptr;
    }
    // The DLL stays loaded for the life of the process, as COM would keep it.
    return object;
}

}  // namespace

std::unique_ptr<Session> OpenSession(const SessionRequest& request, std::ostream& messages)
{
    // Before the DLL runs, so that it mirrors from its first line on.
    if (request.trace) SetEnvironmentVariableA(kTraceMirrorVariable, "stderr");
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(init)) throw SessionError{"COM could not be initialised (" + HexResult(init) + ")"};

    CLSID clsid;
    IKORVODLL* object = nullptr;
    HRESULT hr = CLSIDFromProgID(kProgId, &clsid);
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKORVODLL, reinterpret_cast<void**>(&object));
    if (SUCCEEDED(hr)) {
        if (request.verbose) messages << "using the registered KORVO_DLL.KORVODLL\n";
        return std::make_unique<ComSession>(object);
    }
    const std::string path = BesideUs();
    if (request.verbose)
        messages << "KORVO_DLL.KORVODLL is not registered (" << HexResult(hr) << "): using " << path << "\n";
    std::string why;
    object = CreateBesideUs(path, why);
    if (object == nullptr) {
        CoUninitialize();
        throw SessionError{"KORVO_DLL.KORVODLL is not registered (" + HexResult(hr) + ") and " + why +
                           ": register it with regsvr32 KORVO_DLL.DLL or keep the DLL beside korvo.exe"};
    }
    return std::make_unique<ComSession>(object);
}
