// A small Windows host for the probe library: loads JLinkARM.dll by name as
// the product does, resolves all 41 entry points, and drives one scenario
// given by Unix paths, which the library must reach through drive Z:.
// Usage (under Wine): probesim_wine_host.exe UNIX_WORK_DIR
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../flash/tests/flash_routine.h"

namespace {

// Counts failures rather than stopping at the first; main turns a nonzero count into exit code 1.
int g_failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAIL: %s\n", what);
        ++g_failures;
    }
}

// Turns "/tmp/x" into "Z:\tmp\x". The path must be absolute, which main checks for its first
// argument.
std::string ToWindows(const std::string& unixPath) {
    std::string p = "Z:" + unixPath;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

// Binary mode keeps LF from becoming CR LF on Windows.
bool WriteText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return true;
}

// Binary mode keeps any CR in the lines, which the check for LF endings at the end of the log test
// depends on. A file that cannot be opened gives no lines, and a last line without LF is dropped.
std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return lines;
    std::string cur;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += char(c);
        }
    }
    std::fclose(f);
    return lines;
}

// Covers entry points that this program never calls, so a lost export is noticed here too.
const char* const kNames[] = {
    "JLINKARM_EMU_GetList",
    "JLINKARM_EMU_SelectByUSBSN",
    "JLINKARM_SetSpeed",
    "JLINKARM_Open",
    "JLINKARM_TIF_Select",
    "JLINKARM_Halt",
    "JLINKARM_IsHalted",
    "JLINKARM_GetDeviceFamily",
    "JLINKARM_ReadMem",
    "JLINKARM_WriteMem",
    "JLINKARM_WriteReg",
    "JLINKARM_CP15_IsPresent",
    "JLINKARM_CP15_ReadEx",
    "JLINKARM_CP15_WriteEx",
    "JLINKARM_Go",
    "JLINKARM_ClrBP",
    "JLINKARM_SetBP",
    "JLINKARM_SetBPEx",
    "JLINKARM_ClrBPEx",
    "JLINKARM_Close",
    "JLINKARM_Reset",
    "JLINKARM_ResetPullsRESET",
    "JLINKARM_SetResetDelay",
    "JLINKARM_GetSpeed",
    "JLINKARM_GetId",
    "JLINKARM_SelectDeviceFamily",
    "JLINKARM_ExecCommand",
    "JLINKARM_ReadMemU8",
    "JLINKARM_ReadMemU16",
    "JLINKARM_ReadMemU32",
    "JLINKARM_WriteU8",
    "JLINKARM_WriteU16",
    "JLINKARM_WriteU32",
    "JLINKARM_ReadReg",
    "JLINKARM_WaitDCCRead",
    "JLINKARM_ReadDCC",
    "JLINKARM_ReadDCCFast",
    "JLINKARM_WriteDCC",
    "JLINKARM_WriteDCCFast",
    "JLINKARM_CP15_ReadReg",
    "JLINKARM_CP15_WriteReg",
};

// Through void*: FARPROC's own type does not match any of these.
template <typename F>
F Proc(HMODULE lib, const char* name) {
    // Gives null for a name that is not exported, so main tests g_failures before it calls through
    // these pointers.
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || argv[1][0] != '/') {
        std::printf("usage: probesim_wine_host UNIX_WORK_DIR [UNIX_PATH_OF_KORVO_ARM_CORE]\n");
        return 2;
    }
    const std::string dir = argv[1];
    // The result is ignored because the directory may already exist. If it cannot be made, writing
    // the scenario fails and is reported.
    CreateDirectoryA(ToWindows(dir).c_str(), nullptr);
    const std::string scenario = dir + "/scenario.txt";
    const std::string log = dir + "/calls.log";
    // The log's lines are counted exactly below, so lines from an earlier run must not remain.
    DeleteFileA(ToWindows(log).c_str());
    Check(WriteText(ToWindows(scenario),
                    "attached = 60\n[probe 4711]\nfamily = 9\ngo_return_after = 2\n"
                    "mem = 0xFFFFF240 0x019607A0\n"),
          "scenario written");
    // The library gets the Unix form of both paths, while this program opens the same files
    // through ToWindows. Both are set before the library is loaded.
    SetEnvironmentVariableA("KORVO_PROBE_SCENARIO", scenario.c_str());
    SetEnvironmentVariableA("KORVO_PROBE_LOG", log.c_str());

    HMODULE lib = LoadLibraryExA("JLinkARM.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib) {
        std::printf("FAIL: JLinkARM.dll not loaded (%lu)\n", GetLastError());
        return 1;
    }
    // Goes through the whole table so that one run names each missing export.
    for (const char* name : kNames) {
        if (!GetProcAddress(lib, name)) {
            std::printf("FAIL: %s not exported\n", name);
            ++g_failures;
        }
    }
    auto getList = Proc<int (*)(int, void*, int)>(lib, "JLINKARM_EMU_GetList");
    auto select = Proc<int (*)(uint32_t)>(lib, "JLINKARM_EMU_SelectByUSBSN");
    auto open = Proc<int (*)()>(lib, "JLINKARM_Open");
    auto family = Proc<int (*)()>(lib, "JLINKARM_GetDeviceFamily");
    auto readMem = Proc<int (*)(uint32_t, uint32_t, void*)>(lib, "JLINKARM_ReadMem");
    auto writeMem = Proc<int (*)(uint32_t, uint32_t, const void*)>(lib, "JLINKARM_WriteMem");
    auto writeReg = Proc<char (*)(int, uint32_t)>(lib, "JLINKARM_WriteReg");
    auto halt = Proc<char (*)()>(lib, "JLINKARM_Halt");
    auto isHalted = Proc<char (*)()>(lib, "JLINKARM_IsHalted");
    auto go = Proc<void (*)()>(lib, "JLINKARM_Go");
    auto close = Proc<void (*)()>(lib, "JLINKARM_Close");
    // Stops before the first call, since a pointer for a missing export would be null.
    if (g_failures) return 1;

    // Room for 50 entries of 264 bytes, though 60 probes are attached: the return value is the
    // full number, not the number stored. The 0xEE fill keeps an entry left untouched from passing
    // as zeros.
    std::vector<uint8_t> list(50 * 264, 0xEE);
    Check(getList(1, list.data(), 50) == 60, "60 probes attached");
    uint32_t first = 0;
    std::memcpy(&first, list.data(), 4);
    Check(first == 4711, "first serial number");
    uint32_t last = 0;
    std::memcpy(&last, &list[49 * 264], 4);
    // Entry 0 is the listed probe 4711, so generated numbers begin at entry 1 with 900000000, and
    // entry 49 holds 900000000 + 48.
    Check(last == 900000000u + 48, "generated serial number in the last entry");
    Check(select(4711) == 0, "select");
    Check(open() == 0, "open");
    Check(family() == 9, "family 9");
    uint8_t id[4] = {};
    // The word 0x019607A0 lies in memory low byte first, as A0 07 96 01.
    Check(readMem(0xFFFFF240, 4, id) == 0 && id[0] == 0xA0 && id[3] == 0x01, "chip ID read");
    const uint32_t size = 1u << 20;
    std::vector<uint8_t> out(size), in(size);
    // The shifted term changes the pattern every 512 bytes: byte 0 is 0 and byte 512 is 1. A plain
    // counter would repeat every 256 bytes and hide blocks stored at the wrong offset.
    for (uint32_t i = 0; i < size; ++i) out[i] = uint8_t(i ^ (i >> 9));
    Check(writeMem(0x20000000, size, out.data()) == int(size), "block write");
    Check(readMem(0x20000000, size, in.data()) == 0 && in == out, "block read back");
    halt();
    Check(isHalted() != 0, "halted");
    // Index 9 is the program counter for this family, as the expected Go line in the log shows;
    // the family 14 target below uses index 15.
    writeReg(9, 0x00300000);
    go();
    // The operands of && run left to right, so these are three polls in order: two find the core
    // running, as go_return_after = 2 asks, and the third finds it halted.
    Check(isHalted() == 0 && isHalted() == 0 && isHalted() != 0, "run returns after 2 polls");

    // The product's run wait: about ten thousand polls, each one logged.
    go();
    DWORD t0 = GetTickCount();
    // The answers do not matter here; the polls exist to be timed and to fill the log. The time is
    // printed, not checked.
    for (int i = 0; i < 10000; ++i) isHalted();
    DWORD ms = GetTickCount() - t0;
    std::printf("10000 logged polls took %lu ms\n", ms);
    close();

    std::vector<std::string> lines = ReadLines(ToWindows(log));
    const char* const expected[] = {
        "JLINKARM_EMU_GetList hostIfs=1 max=50 -> 60",
        "JLINKARM_EMU_SelectByUSBSN 4711 -> 0",
        "JLINKARM_Open -> 0",
        "JLINKARM_GetDeviceFamily -> 9",
        "JLINKARM_ReadMem addr=0xFFFFF240 n=4 -> 0 data=A0079601",
    };
    // The terms follow the calls: five up to the chip ID read, the block write and read, Halt,
    // IsHalted, WriteReg, Go, three polls, the second Go, the 10000 polls and Close. That makes
    // 10016.
    Check(lines.size() == 5 + 2 + 1 + 1 + 1 + 1 + 3 + 1 + 10000 + 1, "log line count");
    // The second bound keeps a short log from being indexed past its end; the count check has
    // already reported it.
    for (size_t i = 0; i < 5 && i < lines.size(); ++i) Check(lines[i] == expected[i], expected[i]);
    // Ten calls come before the first Go, which puts it at index 10.
    Check(lines.size() > 12 && lines[10] == "JLINKARM_Go pc=0x00300000", "Go line with the program counter");
    Check(!lines.empty() && lines.back() == "JLINKARM_Close", "last line");
    for (const std::string& l : lines) Check(l.find('\r') == std::string::npos, "lines end in LF only");

    // The flash through korvo-arm-core: the routine of simulators/flash/tests
    // programs a page and polls until the controller is done.
    if (argc == 3) {
        SetEnvironmentVariableA("KORVO_ARM_CORE", argv[2]);
        const std::string flashScenario = dir + "/flash.txt";
        Check(WriteText(ToWindows(flashScenario), "[probe 1]\nfamily = 14\nflash = default\n"), "flash scenario");
        // The library stays loaded, so the next EMU_GetList has to take up the new scenario: it
        // must now report 1 probe instead of 60.
        SetEnvironmentVariableA("KORVO_PROBE_SCENARIO", flashScenario.c_str());
        auto setBpEx = Proc<int (*)(uint32_t, uint32_t)>(lib, "JLINKARM_SetBPEx");
        auto word = [&](uint32_t a, uint32_t v) { writeMem(a, 4, &v); };
        auto readWord = [&](uint32_t a) {
            // Starts nonzero so that a read which stores nothing is not taken for cleared memory.
            uint32_t v = 0xDEADDEAD;
            readMem(a, 4, &v);
            return v;
        };
        Check(getList(1, nullptr, 0) == 1 && select(1) == 0 && open() == 0, "flash target open");
        // The routine is built for parameters at 0x20000200 but placed at 0x20000100, so it has
        // 256 bytes, or 64 words, before it would run into them.
        const std::vector<uint32_t> code = flashtest::ThumbRoutine(0x20000200);
        for (size_t i = 0; i < code.size(); ++i) word(0x20000100 + 4 * uint32_t(i), code[i]);
        // Each byte of the page equals its offset: word 0 is 0x03020100, word 1 is 0x07060504 and
        // word 63 is 0xFFFEFDFC, with no carry between bytes.
        for (uint32_t i = 0; i < 256; i += 4) word(0x20000400 + i, 0x03020100u + 0x04040404u * (i / 4));
        // Stored from 0x20000200 on, so the last two land at 0x20000214 and 0x20000218, where the
        // status and the poll count are read afterwards. The status starts as 0xFFFFFFFF, so the 2
        // expected later has to come from the run.
        const uint32_t params[] = {0x40010000, 0x00001000, 0x20000400, 256, 0x5A000004, 0xFFFFFFFF, 0};
        for (int i = 0; i < 7; ++i) word(0x20000200 + 4 * i, params[i]);
        halt();
        isHalted();
        // The stack grows down from 0x20000800, above the page data that ends at 0x20000500.
        writeReg(13, 0x20000800);
        writeReg(14, 1);
        writeReg(15, 0x20000100);
        // Matches the 1 put in register 14, so the routine's return ends the run.
        setBpEx(1, 0xFFFFFFF2);
        go();
        int polls = 0;
        while (isHalted() == 0 && polls < 1000) ++polls;
        // The lower bound shows that the run was still going over several polls; the upper one
        // catches a routine that never returns.
        Check(polls >= 5 && polls < 1000, "the routine runs through the busy time");
        Check(readWord(0x20000214) == 2, "STATUS DONE");
        Check(readWord(0x20000218) >= 4800 / 4, "it polled BUSY");
        bool same = true;
        // The comparison is against the computed pattern at the target address 0x1000, not against
        // the source buffer.
        for (uint32_t i = 0; i < 256; i += 4) same = same && readWord(0x1000 + i) == 0x03020100u + 0x04040404u * (i / 4);
        Check(same, "the page is programmed");
        // The write's own result is dropped; what counts is that the word read back is still the
        // programmed one, not 0.
        word(0x1000, 0);
        Check(readWord(0x1000) == 0x03020100u, "a WriteMem does not program");
        close();
    }

    if (g_failures) {
        std::printf("%d failures; log at %s\n", g_failures, log.c_str());
        return 1;
    }
    std::printf("OK\n");
    return 0;
}
