// proof_host: a host that proves the DLL over long runs and bad input. It
// creates KORVODLL through COM as an application does and calls it through
// the vtable (and, in the sweep, through IDispatch).
//
//   proof_host [--register DLL] soak --kind serial|usb|probe --name NAME
//              --count N --seconds S --seed X [--scenario UNIX-PATH]
//   proof_host [--register DLL] longrun --kind serial|usb|probe|scan --name NAME --cycles N
//   proof_host [--register DLL] sweep --name NAME [--handles N]
//
// Without --register the DLL must be registered already (several hosts
// running at once must not register it at the same moment).
// Every mode prints "KEY value" lines that soak.py and the tests read;
// "PROBLEM ..." lines say what went wrong. Exit 0 when the mode ran, 1 when
// it could not.
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proof_common.h"

LinkKind KindOf(const std::string& name)
{
    if (name == "serial") return LinkKind::Serial;
    if (name == "usb") return LinkKind::Usb;
    if (name == "probe") return LinkKind::Probe;
    if (name == "scan") return LinkKind::Scan;
    Fail("unknown kind " + name);
}

void Fail(const std::string& message)
{
    std::printf("FAIL %s\n", message.c_str());
    std::fflush(stdout);
    std::exit(1);
}

double NowMs()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

std::vector<std::string> ScanNames(IKORVODLL* object)
{
    static char buffers[64][300];
    unsigned char* entries[64];
    for (int i = 0; i < 64; ++i) {
        buffers[i][0] = '\0';
        entries[i] = reinterpret_cast<unsigned char*>(buffers[i]);
    }
    object->QN37Boot_Scan(reinterpret_cast<unsigned char*>(entries));
    std::vector<std::string> names;
    for (int i = 0; i < 64 && entries[i] != nullptr; ++i) names.emplace_back(buffers[i]);
    return names;
}

void WriteUnixFile(const std::string& unixPath, const std::string& text)
{
    std::string path = "Z:" + unixPath;
    for (char& c : path)
        if (c == '/') c = '\\';
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) Fail("cannot write " + path);
    std::fclose(file);
}

namespace {
void Register(const char* path)
{
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) Fail(std::string("cannot load ") + path);
    auto entry = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
    if (entry == nullptr || FAILED(entry())) Fail("DllRegisterServer failed");
    FreeLibrary(module);
}
}  // namespace

int main(int argc, char** argv)
{
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--register") == 0) first = 3;
    if (argc <= first) Fail("usage: proof_host [--register DLL] MODE ...");
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) Fail("CoInitializeEx");
    if (first == 3) Register(argv[2]);
    IKORVODLL* object = nullptr;
    if (FAILED(CoCreateInstance(CLSID_KORVODLL, nullptr, CLSCTX_INPROC_SERVER, IID_IKORVODLL,
                                reinterpret_cast<void**>(&object))))
        Fail("CoCreateInstance");
    const std::string mode = argv[first];
    int status = 1;
    if (mode == "soak") status = RunSoak(object, argc - first - 1, argv + first + 1);
    else if (mode == "longrun") status = RunLongRun(object, argc - first - 1, argv + first + 1);
    else if (mode == "sweep") status = RunSweep(object, argc - first - 1, argv + first + 1);
    else Fail("unknown mode " + mode);
    object->Release();
    CoUninitialize();
    return status;
}
