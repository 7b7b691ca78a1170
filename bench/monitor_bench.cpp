// Times block transfers for bench/monitor_throughput.py, under Wine:
//   raw-write|raw-read PORT SIZE [REPEAT]   WriteFile/ReadFile in 0xFC00 pieces
//   usb-write|usb-read|serial-write|serial-read PORT SIZE [REPEAT]
//                                        the product's open, then the block
//                                        method, through the product code
// Each transfer is timed REPEAT times (default 1) on one open port; prints
// "SECONDS <median> ERR <code>".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "automation/pipe_registry.h"
#include "monitor/serial_pipe.h"
#include "wiring/in_process.h"

namespace {

// The vector comes in by value, so sorting it leaves the caller's samples in the order they were
// taken. An even count gives the upper of the two middle values: 1, 2, 3, 4 yields v[2], which is
// 3.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Ticks over ticks per second. The origin is arbitrary, so just the difference of two readings
// means anything.
double Now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

int Raw(bool write, const std::string& port, std::vector<unsigned char>& data, int repeat)
{
    std::string path = "\\\\.\\" + port;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    // The zeroed fields leave reads without an interval or per-byte limit, so a read piece ends
    // after 2000 ms at the latest. A full write piece of 64512 bytes gets 64512 * 1 + 2000 = 66512
    // ms.
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = 2000;
    t.WriteTotalTimeoutMultiplier = 1;
    t.WriteTotalTimeoutConstant = 2000;
    SetCommTimeouts(h, &t);
    std::vector<double> times;
    bool complete = true;
    for (int i = 0; i < repeat && complete; ++i) {
        double start = Now();
        size_t done = 0;
        while (done < data.size()) {
            // SIZE 100000 goes out as 64512 and then 35488 bytes.
            DWORD piece = static_cast<DWORD>(data.size() - done < 0xFC00 ? data.size() - done : 0xFC00), moved = 0;
            BOOL ok = write ? WriteFile(h, &data[done], piece, &moved, nullptr)
                            : ReadFile(h, &data[done], piece, &moved, nullptr);
            // A serial call that times out still reports success with a short count, so zero bytes
            // moved has to end the loop as well. A partial count just continues from done.
            if (!ok || moved == 0) break;
            done += moved;
        }
        // A short run is timed too before it ends the loop, so with ERR 1 the median includes it.
        times.push_back(Now() - start);
        complete = done == data.size();
    }
    CloseHandle(h);
    // Once the port has opened the exit status is 0; a failed transfer shows in ERR alone.
    std::printf("SECONDS %.6f ERR %d\n", Median(times), complete ? 0 : 1);
    return 0;
}

int Product(bool usb, bool write, const std::string& port, std::vector<unsigned char>& data, int repeat)
{
    CPipe* pipe;
    if (usb) {
        pipe = new CUsbSerialPipe;
        pipe->m_virtual_name = "\\USBserial\\" + port;
    } else {
        pipe = new CSerialPipe;
        pipe->m_virtual_name = port;
    }
    pipe->m_name = port;
    // QN37Boot_Open below is given a name and not the pipe, so the pipe goes into the list first.
    g_pipeList.AddPipe(pipe);
    CKorvoInProcess::Ref object = CKorvoInProcess::Create();
    IKORVODLL& itf = *object;
    int handle = 0;
    itf.QN37Boot_Open(reinterpret_cast<unsigned char*>(&pipe->m_virtual_name[0]), &handle);
    // handle started at 0, and a 0 after the call is taken as a failed open.
    if (handle == 0) {
        std::printf("OPEN FAILED\n");
        return 1;
    }
    int err = 0;
    const int size = static_cast<int>(data.size());
    std::vector<double> times;
    for (int i = 0; i < repeat && err == 0; ++i) {
        double start = Now();
        if (write)
            itf.QN37Boot_Write_Data(handle, 0x20000000, data.data(), size, &err);
        else
            itf.QN37Boot_Read_Data(handle, 0x20000000, data.data(), size, &err);
        times.push_back(Now() - start);
    }
    itf.QN37Boot_Close(handle);
    std::printf("SECONDS %.6f ERR %d\n", Median(times), err);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: monitor_bench MODE PORT SIZE [REPEAT]\n");
        return 2;
    }
    // atoi gives 0 for text that is no number; max turns that, and negative counts, into one run.
    const int repeat = argc == 5 ? std::max(1, std::atoi(argv[4])) : 1;
    const std::string mode = argv[1];
    // Base 0 accepts 0x10000 as well as 65536.
    std::vector<unsigned char> data(static_cast<size_t>(std::strtoul(argv[3], nullptr, 0)));
    // i * 7 alone repeats every 256 bytes; the shifted term moves the pattern on by one every 512,
    // so byte 0 is 0 and byte 512 is 1.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
    if (mode == "raw-write" || mode == "raw-read") return Raw(mode == "raw-write", argv[2], data, repeat);
    const bool usb = mode.rfind("usb-", 0) == 0;
    if (usb || mode.rfind("serial-", 0) == 0) {
        const bool write = mode.find("-write") != std::string::npos;
        return Product(usb, write, argv[2], data, repeat);
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
