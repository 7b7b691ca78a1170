// Windows session: an early-bound client of the registered DLL, exactly as a
// customer's host is; where the class is not registered, the KORVO_DLL.DLL
// beside korvo.exe through its class object, so an unpacked folder works.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KORVO_DLL_h.h"
#include "base/trace.h"
#include "tool/object_session.h"
#include "tool/session_factory.h"

namespace {

// The name the registry is searched for; the DLL beside the program is created by CLSID_KORVODLL
// instead and needs no entry.
constexpr wchar_t kProgId[] = L"KORVO_DLL.KORVODLL";

std::string HexResult(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// Owns one reference to the object and one successful CoInitializeEx, both taken over from
// OpenSession. COM is initialised per thread, so the session has to be destroyed on the thread
// that opened it. The base class only borrows the pointer and keeps it private, hence the second
// copy here.
class ComSession final : public ObjectSession {
public:
    explicit ComSession(IKORVODLL* object) : ObjectSession(object), m_object(object) {}
    ~ComSession() override
    {
        // The object must go first: after CoUninitialize, COM may have unloaded the DLL that holds
        // its code.
        m_object->Release();
        CoUninitialize();
    }

    std::string DllVersion() override
    {
        // Finds the DLL already loaded in this process by its file name, whichever way OpenSession
        // reached it. The handle adds no reference, so it must not be freed.
        HMODULE dll = GetModuleHandleA("KORVO_DLL.DLL");
        char path[MAX_PATH];
        const DWORD n = dll ? GetModuleFileNameA(dll, path, sizeof path) : 0;
        // Zero means failure, and a result as large as the buffer means that the path was cut off.
        if (n == 0 || n >= sizeof path) return "unknown (the DLL's file is not known)";
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
        std::vector<char> info(size);
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        // The order of the tests counts: each call runs only when the one before it succeeded, and
        // `fixed` points into `info`, which must therefore stay alive until the text is built.
        if (size == 0 || !GetFileVersionInfoA(path, 0, size, info.data()) ||
            !VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr)
            return std::string("unknown (") + path + " has no version resource)";
        char text[MAX_PATH + 64];
        // Each 32-bit half packs two 16-bit numbers, the high one first: 0x00010000 and 0x00000002
        // read as 1.0.0.2.
        std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu (%s)", static_cast<unsigned long>(fixed->dwFileVersionMS >> 16),
                      static_cast<unsigned long>(fixed->dwFileVersionMS & 0xFFFF),
                      static_cast<unsigned long>(fixed->dwFileVersionLS >> 16),
                      static_cast<unsigned long>(fixed->dwFileVersionLS & 0xFFFF), path);
        return text;
    }

protected:
    // The DLL's lines go to the debugger channel, which a process cannot
    // read of itself, and to the mirror file: for one call, the mirror is a
    // file of ours, handed on afterwards to wherever the mirror pointed.
    std::vector<std::string> Watch(const std::function<void()>& call) override
    {
        char folder[MAX_PATH], file[MAX_PATH];
        // Passing 0 makes GetTempFileNameA create the file, so it has to be deleted below. Without
        // a temporary file the call still runs and only its traces are missing.
        if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "kvt", 0, file) == 0) {
            call();
            return {};
        }
        char before[MAX_PATH] = "";
        // The result is 0 when no value was found, and larger than the buffer when the value does
        // not fit; the checks on `had` below accept only a value that was copied whole.
        const DWORD had = GetEnvironmentVariableA(kTraceMirrorVariable, before, sizeof before);
        SetEnvironmentVariableA(kTraceMirrorVariable, file);
        call();
        // A null value removes the variable, which restores the state where none was set before.
        SetEnvironmentVariableA(kTraceMirrorVariable, had > 0 && had < sizeof before ? before : nullptr);
        std::string content;
        if (FILE* in = std::fopen(file, "rb")) {
            char chunk[4096];
            for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) content.append(chunk, n);
            std::fclose(in);
        }
        DeleteFileA(file);
        if (had > 0 && had < sizeof before) {
            // The value "stderr" names the stream and is no file name. A real file is opened for
            // appending, so the lines of earlier calls stay, and only that file is closed, never
            // stderr.
            const bool toStderr = std::strcmp(before, "stderr") == 0;
            if (FILE* out = toStderr ? stderr : std::fopen(before, "ab")) {
                std::fwrite(content.data(), 1, content.size(), out);
                std::fflush(out);
                if (!toStderr) std::fclose(out);
            }
        }
        std::vector<std::string> lines;
        // Only text ended by a line feed counts as a line: "a", "b" and an unfinished "c" give two
        // entries.
        for (size_t at = 0, end; (end = content.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(content.substr(at, end - at));
        return lines;
    }

private:
    IKORVODLL* m_object;
};

std::string BesideUs()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path that fills the buffer was cut off and is treated like a failed call: the folder
    // becomes "." instead of a wrong one. Normally C:\Tools\korvo.exe gives
    // C:\Tools\KORVO_DLL.DLL.
    std::string folder(path, n < sizeof path ? n : 0);
    const size_t slash = folder.find_last_of("\\/");
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    return folder + "\\KORVO_DLL.DLL";
}

using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// The class object of the DLL beside us, without the registry.
IKORVODLL* CreateBesideUs(const std::string& path, std::string& why)
{
    // With this flag, the search for the DLL's own dependencies starts in its folder rather than
    // in that of the program.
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
    // Does by hand what CoCreateInstance does for a registered class: ask the DLL for its class
    // factory, then have that make the object. Each failure returns null with the reason in `why`.
    HRESULT hr = entry(CLSID_KORVODLL, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) {
        why = path + ": DllGetClassObject failed (" + HexResult(hr) + ")";
        return nullptr;
    }
    IKORVODLL* object = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IKORVODLL, reinterpret_cast<void**>(&object));
    // The factory is finished with whether or not CreateInstance worked; the object holds its own
    // reference.
    factory->Release();
    if (FAILED(hr)) {
        why = path + ": CreateInstance failed (" + HexResult(hr) + ")";
        return nullptr;
    }
    // The DLL stays loaded for the life of the process, as COM would keep it.
    return object;
}

}  // namespace

// Tries the registered class first and the DLL beside the program second. The result is never
// null: when both ways fail, a SessionError tells why for each of them.
std::unique_ptr<Session> OpenSession(const SessionRequest& request, std::ostream& messages)
{
    // Before the DLL runs, so that it mirrors from its first line on.
    if (request.trace) SetEnvironmentVariableA(kTraceMirrorVariable, "stderr");
    // Each success needs one CoUninitialize, also when COM was already initialised on this thread.
    // The ComSession destructor does it, or the failure path below when no session is made.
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
    // Any failure above leads here, not just a missing registration; `hr` keeps the cause for the
    // messages.
    const std::string path = BesideUs();
    if (request.verbose)
        messages << "KORVO_DLL.KORVODLL is not registered (" << HexResult(hr) << "): using " << path << "\n";
    std::string why;
    object = CreateBesideUs(path, why);
    if (object == nullptr) {
        // No session exists to undo the initialisation, so it is done before the throw.
        CoUninitialize();
        throw SessionError{"KORVO_DLL.KORVODLL is not registered (" + HexResult(hr) + ") and " + why +
                           ": register it with regsvr32 KORVO_DLL.DLL or keep the DLL beside korvo.exe"};
    }
    return std::make_unique<ComSession>(object);
}
