// The benchmark's host under Wine: creates KORVODLL through COM as a
// customer's host does and times one kind of call. Every mode prints one line
// "SECONDS <median> ERR <code> CPU <s>" (the median over REPEAT timings; CPU:
// the process's user and kernel time over all of them):
//   block NAME write|read SIZE REPEAT      scan, open NAME, time the block method (REPEAT 0: none)
//   single NAME COUNT                      scan, open NAME, time COUNT Read_Int
//   openclose NAME REPEAT                  time an open and a close, each after a scan
//   scan REPEAT                            time one scan
//   walk REPEAT                            time the bare Setup API walk that a scan makes
//   raw-write|raw-read PORT SIZE REPEAT    WriteFile/ReadFile in 0xFC00 pieces
//   raw-single PORT COUNT                  COUNT "w" commands and their 4 bytes
//   probe-raw write|read SIZE REPEAT       the probe library's own copy, called directly
#include <windows.h>
// clang-format off
#include <objbase.h>
#include <setupapi.h>
#include <cfgmgr32.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KORVO_DLL_h.h"

namespace {

// RawSingle spells the same address out in its command text. Change both together, or the single
// reads through the DLL and on the wire no longer compare.
constexpr int kAddress = 0x20000000;
constexpr DWORD kPiece = 0xFC00;

// Seconds since an unspecified start, so only the difference of two calls means anything.
double Now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// User plus kernel time of the whole process, all threads included, or 0 when Windows does not
// give the times.
double CpuSeconds()
{
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        // A FILETIME counts units of 100 ns in two 32-bit halves. A low half of 25,000,000 with a
        // high half of 0 gives 2.5 seconds.
        return static_cast<double>(static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

double g_cpuSpent = 0;  // by the last Timed calls

// Takes the timings by value, as sorting reorders them. With an even count the median is the upper
// of the middle two: of four timings, the one at index 2. No timings print as 0. The result is 0
// even when err is not, so a caller has to read the ERR field to learn of a failed transfer.
int Report(std::vector<double> times, int err)
{
    const double cpu = g_cpuSpent;
    std::sort(times.begin(), times.end());
    std::printf("SECONDS %.6f ERR %d CPU %.6f\n", times.empty() ? 0.0 : times[times.size() / 2], err, cpu);
    return 0;
}

// Runs the call up to `repeat` times and stops at the first one that returns false. The failed
// call leaves no timing, so the result can be shorter than `repeat` or empty, but its CPU time
// still counts. Each use replaces g_cpuSpent, so Report has to follow before the next Timed.
template <typename Call>
std::vector<double> Timed(int repeat, Call call)
{
    std::vector<double> times;
    const double cpu = CpuSeconds();
    for (int i = 0; i < repeat; ++i) {
        double start = Now();
        if (!call()) break;
        times.push_back(Now() - start);
    }
    g_cpuSpent = CpuSeconds() - cpu;
    return times;
}

std::vector<unsigned char> Pattern(size_t size)
{
    std::vector<unsigned char> data(size);
    // Multiplying by 7 walks through all 256 byte values before it repeats, and the shift adds one
    // for each 512 bytes, so neighbouring blocks differ: byte 0 is 0, byte 512 is 1.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
    return data;
}

// Wraps the calls that need buffers prepared. It borrows the interface pointer without counting a
// reference: Run releases the object, and the Host must not be used after that.
class Host {
public:
    explicit Host(IKORVODLL* object) : m_object(object) {}

    // Hands the DLL an array of 300 pointers to buffers of 260 bytes and counts the entries before
    // the first null. The buffers live only for this call, so just the count leaves it.
    int Scan()
    {
        std::vector<std::vector<unsigned char>> buffers(300, std::vector<unsigned char>(260));
        // The one extra pointer stays null and ends the count below. A call that left the array as
        // it was would therefore give 300.
        std::vector<unsigned char*> list(buffers.size() + 1);
        for (size_t i = 0; i < buffers.size(); ++i) list[i] = buffers[i].data();
        // The method's parameter is a plain byte pointer, but what it receives here is the array
        // of pointers, hence the cast.
        m_object->QN37Boot_Scan(reinterpret_cast<unsigned char*>(list.data()));
        int n = 0;
        while (list[n] != nullptr) ++n;
        return n;
    }

    // Copies the name into a writable, zero-terminated buffer, since the method takes no const
    // text. The handle starts at 0, which callers take as a failed open.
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

// Scan and open stay outside the timing. The first non-zero err ends the repetitions and is the
// code that Report prints. With a repeat of 0 nothing is transferred, and the line shows 0 seconds
// and ERR 0 once the open has worked.
int Block(Host& host, const std::string& name, bool write, int size, int repeat)
{
    host.Scan();
    int handle = host.Open(name);
    // The comma operator prints the message and then yields 1 as the exit status.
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

// All reads share one timing, so SECONDS is the total for `count` reads and has to be divided by
// it for the cost of one. After an error no timing is kept, and the line shows 0 seconds with the
// error code.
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
        // A failed open ends the run, but the cycles already timed are still reported, with ERR 1.
        if (handle == 0) return Report(times, 1);
        host->QN37Boot_Close(handle);
        times.push_back(Now() - start);
    }
    return Report(times, 0);
}

int ScanOnly(Host& host, int repeat)
{
    int listed = 0;
    // The comma makes the lambda return true whatever the count, so a scan that lists nothing is
    // timed like the others.
    auto times = Timed(repeat, [&] { return (listed = host.Scan()), true; });
    // The count goes to stderr, which keeps stdout to the one result line.
    std::fprintf(stderr, "listed %d\n", listed);
    return Report(times, 0);
}

const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// Taking the array by reference keeps its size of 64 known to sizeof, which bounds the registry
// read. When the key does not open, the array keeps its former content; Walk makes the call for
// its cost and never looks at the name.
void ReadPortName(HDEVINFO set, SP_DEVINFO_DATA* device, char (&port)[64])
{
    HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return;
    DWORD type = REG_SZ, size = sizeof port;
    RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &size);
    RegCloseKey(key);
}

// The Setup API calls of a scan with nothing else: the ports class on the
// USB enumerator twice (device IDs, descriptions, port names), then every COM
// port interface (its detail, three properties, its port name).
int Walk()
{
    // Counts visits and not distinct ports: a device found in both passes and again by its
    // interface adds three.
    int seen = 0;
    char text[512], port[64];
    for (int pass = 0; pass < 2; ++pass) {
        HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, "USB", nullptr, DIGCF_PRESENT);
        if (set == INVALID_HANDLE_VALUE) continue;
        SP_DEVINFO_DATA device{};
        for (DWORD i = 0;; ++i) {
            // The Setup API checks cbSize to tell the structure's version, so it has to be set
            // before the call.
            device.cbSize = sizeof device;
            if (!SetupDiEnumDeviceInfo(set, i, &device)) break;
            CM_Get_Device_IDA(device.DevInst, text, sizeof text, 0);
            SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr, reinterpret_cast<BYTE*>(text),
                                              sizeof text, nullptr);
            ReadPortName(set, &device, port);
            ++seen;
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    HDEVINFO set = SetupDiGetClassDevsA(&kComPortInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return seen;
    // The detail record has a variable length, with the device path at its end. These 264 bytes
    // bound the path: one that does not fit makes the detail call fail, which ends the loop.
    std::vector<unsigned char> record(4 + 256 + 4);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD i = 0;; ++i) {
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kComPortInterface, i, &iface)) break;
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(record.data());
        // This is the size of the fixed structure, not of the buffer; the buffer's size is passed
        // to the call on its own.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        // The same call also fills in the device that owns the interface, which the property and
        // port name reads below need.
        if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, static_cast<DWORD>(record.size()), nullptr, &device))
            break;
        for (DWORD property : {SPDRP_FRIENDLYNAME, SPDRP_DEVICEDESC, SPDRP_LOCATION_INFORMATION})
            SetupDiGetDeviceRegistryPropertyA(set, &device, property, nullptr, reinterpret_cast<BYTE*>(text),
                                              sizeof text, nullptr);
        ReadPortName(set, &device, port);
        ++seen;
    }
    SetupDiDestroyDeviceInfoList(set);
    return seen;
}

int WalkOnly(int repeat)
{
    int seen = 0;
    auto times = Timed(repeat, [&] { return (seen = Walk()), true; });
    std::fprintf(stderr, "walked %d\n", seen);
    return Report(times, 0);
}

// Opens the port for this process alone and keeps the line settings it has. Returns
// INVALID_HANDLE_VALUE on failure, otherwise a handle that the caller closes.
HANDLE OpenRaw(const std::string& port)
{
    std::string path = "\\\\.\\" + port;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    COMMTIMEOUTS t{};
    // A read gives up after 2 seconds in total and returns what has arrived. A write gets 1 ms per
    // byte on top of its 2 seconds, so a full piece of 64512 bytes may take about 66.5 seconds.
    t.ReadTotalTimeoutConstant = 2000;
    t.WriteTotalTimeoutMultiplier = 1;
    t.WriteTotalTimeoutConstant = 2000;
    SetCommTimeouts(h, &t);
    return h;
}

// Moves the whole size in pieces of at most kPiece and goes on after a short transfer from where
// it ended: 65536 bytes take at least two calls, 64512 and 1024. A call that moves nothing, as
// after a timeout, counts as failure, since the loop would otherwise never end.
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
    // The assignment is also the lambda's result, so an incomplete transfer both stops the
    // repetitions and turns into ERR 1.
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

// Gives null when the library has no such export, which ProbeRaw checks before any call. Nothing
// checks that the given function type fits the export, so its arguments and calling convention
// have to be right.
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
        // A negative result is the failure here; zero and above keep the repetitions going.
        return result >= 0;
    });
    return Report(times, result < 0 ? 1 : 0);
}

// Status 2 stands for wrong arguments, 1 for a set-up step that failed, and 0 for a printed result
// line.
int Usage()
{
    std::fprintf(stderr, "usage: bench_host MODE ARGS... (see the source's first lines)\n");
    return 2;
}

int Run(int argc, char** argv)
{
    if (argc < 3) return Usage();
    const std::string mode = argv[1];
    // Base 0 lets sizes be given as 0x10000 as well as 65536, but a leading 0 means octal. An
    // argument that is absent counts as 1.
    auto number = [&](int i) { return i < argc ? static_cast<int>(std::strtol(argv[i], nullptr, 0)) : 1; };
    // The modes down to the walk work without the DLL, so they return before COM is started or the
    // class is looked up.
    if (mode == "raw-write" || mode == "raw-read") return Raw(mode == "raw-write", argv[2], number(3), number(4));
    if (mode == "raw-single") return RawSingle(argv[2], number(3));
    if (mode == "probe-raw") return ProbeRaw(std::strcmp(argv[2], "write") == 0, number(3), number(4));
    if (mode == "walk") return WalkOnly(number(2));

    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return std::printf("NO COM\n"), 1;
    CLSID clsid;
    IKORVODLL* object = nullptr;
    if (FAILED(CLSIDFromProgID(L"KORVO_DLL.KORVODLL", &clsid)) ||
        FAILED(
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKORVODLL, reinterpret_cast<void**>(&object))))
        return std::printf("NOT REGISTERED\n"), 1;
    Host host(object);
    int status = 2;
    // Only this mode checks its number of arguments, as it reads argv[3] directly. With too few it
    // falls through to Usage and keeps status 2.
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
    // The object has to go before CoUninitialize, which may unload the DLL that holds its code.
    object->Release();
    CoUninitialize();
    return status;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
