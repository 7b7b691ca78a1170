// The benchmark's host under Wine: creates KORVODLL through COM as a
// customer's host does and times one kind of call. Every mode prints one line
// "SECONDS <median> ERR <code>" (the median over REPEAT timings):
//   block NAME write|read SIZE REPEAT      scan, open NAME, time the block method
//   single NAME COUNT                      scan, open NAME, time COUNT Read_Int
//   openclose NAME REPEAT                  time an open and a close, each after a scan
//   scan REPEAT                            time one scan
//   raw-write|raw-read PORT SIZE REPEAT    WriteFile/ReadFile in 0xFC00 pieces
//   raw-single PORT COUNT                  COUNT "w" commands and their 4 bytes
//   probe-raw write|read SIZE REPEAT       the probe library's own copy, called directly
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KORVO_DLL_h.h"

namespace {

constexpr int kAddress = 0x20000000;
constexpr DWORD kPiece = 0xFC00;

double Now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

int Report(std::vector<double> times, int err)
{
    std::sort(times.begin(), times.end());
    std::printf("SECONDS %.6f ERR %d\n", times.empty() ? 0.0 : times[times.size() / 2], err);
    return 0;
}

template <typename Call>
std::vector<double> Timed(int repeat, Call call)
{
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
        double start = Now();
        if (!call()) break;
        times.push_back(Now() - start);
    }
    return times;
}

std::vector<unsigned char> Pattern(size_t size)
{
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
    return data;
}

class Host {
public:
    explicit Host(IKORVODLL* object) : m_object(object) {}

    int Scan()
    {
        std::vector<std::vector<unsigned char>> buffers(300, std::vector<unsigned char>(260));
        std::vector<unsigned char*> list(buffers.size() + 1);
        for (size_t i = 0; i < buffers.size(); ++i) list[i] = buffers[i].data();
        m_object->QN37Boot_Scan(reinterpret_cast<unsigned char*>(list.data()));
        int n = 0;
        while (list[n] != nullptr) ++n;
        return n;
    }

    int Open(const std::string& name)
    {
        std::vector<unsigned char> text(name.begin(), name.end());
        text.push_back(0);
        int handle = 0;
        m_object->QN37Boot_Open(text.data(), &handle);
        return handle;
    }

    IKORVODLL* operator->() const { return m_object; }

private:
    IKORVODLL* m_object;
};

int Block(Host& host, const std::string& name, bool write, int size, int repeat)
{
    host.Scan();
    int handle = host.Open(name);
    if (handle == 0) return std::printf("OPEN FAILED\n"), 1;
    std::vector<unsigned char> data = Pattern(static_cast<size_t>(size));
    int err = 0;
    auto times = Timed(repeat, [&] {
        if (write)
            host->QN37Boot_Write_Data(handle, kAddress, data.data(), size, &err);
        else
            host->QN37Boot_Read_Data(handle, kAddress, data.data(), size, &err);
        return err == 0;
    });
    host->QN37Boot_Close(handle);
    return Report(times, err);
}

int Single(Host& host, const std::string& name, int count)
{
    host.Scan();
    int handle = host.Open(name);
    if (handle == 0) return std::printf("OPEN FAILED\n"), 1;
    int err = 0;
    auto times = Timed(1, [&] {
        for (int i = 0; i < count && err == 0; ++i) {
            int value = 0;
            host->QN37Boot_Read_Int(handle, &value, kAddress, &err);
        }
        return err == 0;
    });
    host->QN37Boot_Close(handle);
    return Report(times, err);
}

// A close takes the pipe out of the registry: each cycle scans first, untimed.
int OpenClose(Host& host, const std::string& name, int repeat)
{
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
        host.Scan();
        double start = Now();
        int handle = host.Open(name);
        if (handle == 0) return Report(times, 1);
        host->QN37Boot_Close(handle);
        times.push_back(Now() - start);
    }
    return Report(times, 0);
}

int ScanOnly(Host& host, int repeat)
{
    int listed = 0;
    auto times = Timed(repeat, [&] { return (listed = host.Scan()), true; });
    std::fprintf(stderr, "listed %d\n", listed);
    return Report(times, 0);
}

HANDLE OpenRaw(const std::string& port)
{
    std::string path = "\\\\.\\" + port;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = 2000;
    t.WriteTotalTimeoutMultiplier = 1;
    t.WriteTotalTimeoutConstant = 2000;
    SetCommTimeouts(h, &t);
    return h;
}

bool Move(HANDLE h, bool write, unsigned char* data, size_t size)
{
    for (size_t done = 0; done < size;) {
        DWORD piece = static_cast<DWORD>(std::min<size_t>(size - done, kPiece)), moved = 0;
        BOOL ok = write ? WriteFile(h, data + done, piece, &moved, nullptr)
                        : ReadFile(h, data + done, piece, &moved, nullptr);
        if (!ok || moved == 0) return false;
        done += moved;
    }
    return true;
}

int Raw(bool write, const std::string& port, int size, int repeat)
{
    HANDLE h = OpenRaw(port);
    if (h == INVALID_HANDLE_VALUE) return std::printf("OPEN FAILED\n"), 1;
    std::vector<unsigned char> data = Pattern(static_cast<size_t>(size));
    bool complete = true;
    auto times = Timed(repeat, [&] { return complete = Move(h, write, data.data(), data.size()); });
    CloseHandle(h);
    return Report(times, complete ? 0 : 1);
}

// One single-value read at the wire level: the command and its four bytes.
int RawSingle(const std::string& port, int count)
{
    HANDLE h = OpenRaw(port);
    if (h == INVALID_HANDLE_VALUE) return std::printf("OPEN FAILED\n"), 1;
    char command[] = "w20000000,4#";
    unsigned char reply[4];
    bool complete = true;
    auto times = Timed(1, [&] {
        for (int i = 0; i < count && complete; ++i)
            complete = Move(h, true, reinterpret_cast<unsigned char*>(command), sizeof command - 1) &&
                       Move(h, false, reply, sizeof reply);
        return complete;
    });
    CloseHandle(h);
    return Report(times, complete ? 0 : 1);
}

template <typename Function>
Function Entry(HMODULE lib, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

// The substitute library's own block copy, without the DLL: select the
// scenario's first probe, connect, and call the memory entry points.
int ProbeRaw(bool write, int size, int repeat)
{
    HMODULE lib = LoadLibraryA("JLinkARM.dll");
    if (lib == nullptr) return std::printf("NO LIBRARY\n"), 1;
    using List = int(__cdecl*)(int, void*, int);
    using Open = int(__cdecl*)();
    using Mem = int(__cdecl*)(unsigned, unsigned, void*);
    auto list = Entry<List>(lib, "JLINKARM_EMU_GetList");
    auto open = Entry<Open>(lib, "JLINKARM_Open");
    auto read = Entry<Mem>(lib, "JLINKARM_ReadMem");
    auto writeMem = Entry<Mem>(lib, "JLINKARM_WriteMem");
    if (!list || !open || !read || !writeMem) return std::printf("NO ENTRY POINT\n"), 1;
    unsigned char entries[264 * 4];
    list(1, entries, 4);
    open();
    std::vector<unsigned char> data = Pattern(static_cast<size_t>(size));
    int result = 0;
    auto times = Timed(repeat, [&] {
        result = write ? writeMem(kAddress, static_cast<unsigned>(size), data.data())
                       : read(kAddress, static_cast<unsigned>(size), data.data());
        return result >= 0;
    });
    return Report(times, result < 0 ? 1 : 0);
}

int Usage()
{
    std::fprintf(stderr, "usage: bench_host MODE ARGS... (see the source's first lines)\n");
    return 2;
}

int Run(int argc, char** argv)
{
    if (argc < 3) return Usage();
    const std::string mode = argv[1];
    auto number = [&](int i) { return i < argc ? static_cast<int>(std::strtol(argv[i], nullptr, 0)) : 1; };
    if (mode == "raw-write" || mode == "raw-read") return Raw(mode == "raw-write", argv[2], number(3), number(4));
    if (mode == "raw-single") return RawSingle(argv[2], number(3));
    if (mode == "probe-raw") return ProbeRaw(std::strcmp(argv[2], "write") == 0, number(3), number(4));

    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return std::printf("NO COM\n"), 1;
    CLSID clsid;
    IKORVODLL* object = nullptr;
    if (FAILED(CLSIDFromProgID(L"KORVO_DLL.KORVODLL", &clsid)) ||
        FAILED(
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKORVODLL, reinterpret_cast<void**>(&object))))
        return std::printf("NOT REGISTERED\n"), 1;
    Host host(object);
    int status = 2;
    if (mode == "block" && argc >= 6)
        status = Block(host, argv[2], std::strcmp(argv[3], "write") == 0, number(4), number(5));
    else if (mode == "single")
        status = Single(host, argv[2], number(3));
    else if (mode == "openclose")
        status = OpenClose(host, argv[2], number(3));
    else if (mode == "scan")
        status = ScanOnly(host, number(2));
    else
        Usage();
    object->Release();
    CoUninitialize();
    return status;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
