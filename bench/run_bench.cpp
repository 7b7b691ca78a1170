// Times a run of real code through the product code, under Wine, for
// bench/emulator_bench.py:
//   run_bench serial|usb|probe PORT APPLET [REPEAT]
// opens the link (PORT: COM5, COM6; ignored for the probe, which is the
// first one listed), then REPEAT times: loads the Cortex-M CRC-32 applet
// (file APPLET) and a 64 KiB block ("load"), and calls Go and reads the
// applet's status and result ("run"). Prints
// "LOAD <median s> RUN <median s> CRC <result> ERR <code>".
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "automation/pipe_registry.h"
#include "monitor/serial_pipe.h"
#include "probe/jlink_pipe.h"
#include "wiring/in_process.h"

namespace {

// The box is four words at 0x20001040: data address, length, result and status, at offsets 0, 4, 8
// and 12. It starts 64 bytes after kLoad, so a longer applet image covers it, and the box must be
// written after the applet.
constexpr uint32_t kLoad = 0x20001000, kData = 0x20010000, kBox = kLoad + 0x40;  // firmware/layout.h
constexpr int kSize = 65536;

double Now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// Sorts its own copy. With an even count it takes the upper middle value, and with no samples it
// returns 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// An empty result stands for a file that cannot be opened as well as for an empty one; main
// refuses both alike.
std::vector<unsigned char> ReadAll(const char* path)
{
    std::vector<unsigned char> v;
    FILE* f = std::fopen(path, "rb");
    if (!f) return v;
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    return v;
}

CPipe* MakePipe(const std::string& kind, const std::string& port)
{
    CPipe* pipe;
    if (kind == "probe") {
        // The listing runs first, on a throwaway pipe, because index 0 and g_jlinkSerial[0] below
        // refer to the first probe listed. The port argument plays no part in this branch.
        CJlinkPipe lister;
        lister.GetEmulatorList();
        auto* probe = new CJlinkPipe;
        probe->m_index = 0;
        probe->m_virtual_name = "\\jlink\\ARM0";
        // A serial number of 12345 gives \jlink\ARM0\SN:12345.
        probe->m_name = probe->m_virtual_name + "\\SN:" + std::to_string(g_jlinkSerial[0]);
        pipe = probe;
    } else if (kind == "usb") {
        pipe = new CUsbSerialPipe;
        pipe->m_virtual_name = "\\USBserial\\" + port;
        pipe->m_name = port;
    } else {
        pipe = new CSerialPipe;
        pipe->m_virtual_name = port;
        pipe->m_name = port;
    }
    // Registered here because main opens the link by the pipe's virtual name and passes no pipe.
    g_pipeList.AddPipe(pipe);
    return pipe;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: run_bench serial|usb|probe PORT APPLET [REPEAT]\n");
        return 2;
    }
    const int repeat = argc == 5 ? std::max(1, std::atoi(argv[4])) : 1;
    std::vector<unsigned char> applet = ReadAll(argv[3]);
    if (applet.empty()) {
        std::fprintf(stderr, "run_bench: cannot read %s\n", argv[3]);
        return 2;
    }
    std::vector<unsigned char> block(kSize);
    // A fixed pattern, so the same applet should report the same CRC on each run and over each
    // link.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 7 + (i >> 9));

    CPipe* pipe = MakePipe(argv[1], argv[2]);
    CKorvoInProcess::Ref object = CKorvoInProcess::Create();
    IKORVODLL& itf = *object;
    int handle = 0;
    itf.QN37Boot_Open(reinterpret_cast<unsigned char*>(&pipe->m_virtual_name[0]), &handle);
    if (handle == 0) {
        std::printf("OPEN FAILED\n");
        return 1;
    }
    std::vector<double> loads, runs;
    int err = 0, crc = 0;
    // Each step below runs only while err is 0, so the first failure skips the rest of its pass
    // and ends the loop. Both times of that pass are still recorded.
    for (int i = 0; i < repeat && err == 0; ++i) {
        const double start = Now();
        itf.QN37Boot_Write_Data(handle, kLoad, applet.data(), static_cast<int>(applet.size()), &err);
        if (err == 0) itf.QN37Boot_Write_Data(handle, kData, block.data(), kSize, &err);
        // The value comes before the address here. These two calls fill the first two box words
        // with the block's address and its length.
        if (err == 0) itf.QN37Boot_Write_Int(handle, static_cast<int>(kData), kBox, &err);
        if (err == 0) itf.QN37Boot_Write_Int(handle, kSize, kBox + 4, &err);
        // Splits the pass: the four writes before this count as LOAD, and Go with the two reads
        // after it as RUN.
        const double loaded = Now();
        int status = 0;
        if (err == 0) itf.QN37Boot_Go(handle, kLoad, &err);
        // The status is read once, straight after Go returns, with no polling here.
        if (err == 0) itf.QN37Boot_Read_Int(handle, &status, kBox + 12, &err);
        if (err == 0) itf.QN37Boot_Read_Int(handle, &crc, kBox + 8, &err);
        // A run whose calls all succeeded still fails, as ERR -1, when the applet did not leave
        // this status word.
        if (err == 0 && static_cast<uint32_t>(status) != 0x600DC0DEu) err = -1;
        runs.push_back(Now() - loaded);
        loads.push_back(loaded - start);
    }
    itf.QN37Boot_Close(handle);
    std::printf("LOAD %.6f RUN %.6f CRC %08X ERR %d\n", Median(loads), Median(runs), static_cast<unsigned>(crc), err);
    return 0;
}
