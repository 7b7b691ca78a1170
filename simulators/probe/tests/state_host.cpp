// A host process of its own for the tests of the state file: connects to
// the first probe listed, runs its steps, closes and exits.
//   write ADDR WORD | read ADDR | reg N | go ADDR (Cortex-M, as the product
//   starts code) | signal FILE (creates it) | wait FILE (until it exists) |
//   stay (exits without closing)
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Set once at the start of main, before the first Fn call.
void* g_lib;

// F must match the real signature of the entry point, since the cast checks nothing. A missing
// name ends the process with 2, so callers need no null test.
template <typename F>
F Fn(const char* name) {
    void* f = dlsym(g_lib, name);
    if (!f) {
        std::fprintf(stderr, "missing %s\n", name);
        std::exit(2);
    }
    return reinterpret_cast<F>(f);
}

// Base 0 accepts 0x20 as well as 32, but reads a leading 0 as octal. Text that is no number gives
// 0.
uint32_t Number(const char* s) { return uint32_t(std::strtoul(s, nullptr, 0)); }

}  // namespace

// Exits with 0 when all steps ran, 1 when the probe or a step failed, and 2 when the library, an
// entry point or a step name is wrong.
int main(int argc, char** argv) {
    g_lib = dlopen("libJLinkARM.so", RTLD_NOW);
    if (!g_lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto readMem = Fn<int (*)(uint32_t, uint32_t, void*)>("JLINKARM_ReadMem");
    auto writeMem = Fn<int (*)(uint32_t, uint32_t, const void*)>("JLINKARM_WriteMem");
    auto writeReg = Fn<char (*)(int, uint32_t)>("JLINKARM_WriteReg");
    auto readReg = Fn<uint32_t (*)(int)>("JLINKARM_ReadReg");
    auto halt = Fn<char (*)()>("JLINKARM_Halt");
    auto isHalted = Fn<char (*)()>("JLINKARM_IsHalted");
    // Bounded by a count of calls, not by time; any nonzero answer means halted.
    auto poll = [&] {
        for (int i = 0; i < 100000; ++i)
            if (isHalted() != 0) return true;
        return false;
    };
    // The list is fetched before Open, and || skips Open when there is no probe.
    if (Fn<int (*)(int, void*, int)>("JLINKARM_EMU_GetList")(1, nullptr, 0) < 1 || Fn<int (*)()>("JLINKARM_Open")() != 0) {
        std::fprintf(stderr, "no probe\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        // The operand of the last step falls back to "0", so a final "read" reads address 0. A
        // write short of an operand instead falls through to the bad step branch.
        const char* a = i + 1 < argc ? argv[i + 1] : "0";
        if (step == "write" && i + 2 < argc) {
            const uint32_t v = Number(argv[i + 2]);
            // The two calls report success differently: a write returns the number of bytes, a
            // read returns 0.
            if (writeMem(Number(a), 4, &v) != 4) return 1;
            i += 2;
        } else if (step == "read") {
            uint32_t v = 0;
            if (readMem(Number(a), 4, &v) != 0) return 1;
            std::printf("0x%08X\n", unsigned(v));
            ++i;
        } else if (step == "reg") {
            std::printf("0x%08X\n", unsigned(readReg(int(Number(a)))));
            ++i;
        } else if (step == "go") {
            // The core must be halted before its registers are set. The entry point is the table's
            // second word; the stack pointer is the fixed 0x20000400, not the table's first word.
            const uint32_t table = Number(a);
            uint32_t entry = 0;
            halt();
            if (!poll() || readMem(table + 4, 4, &entry) != 0) return 1;
            writeReg(13, 0x20000400);
            writeReg(14, 1);
            writeReg(15, entry & ~1u);
            // The breakpoint is given the same 1 as register 14, so the code's final return runs
            // into it and the poll below sees the halt.
            const int bp = Fn<int (*)(uint32_t, uint32_t)>("JLINKARM_SetBPEx")(1, 0xFFFFFFF2);
            Fn<void (*)()>("JLINKARM_Go")();
            if (!poll()) return 1;
            Fn<int (*)(int)>("JLINKARM_ClrBPEx")(bp);
            ++i;
        } else if (step == "signal") {
            // The file stays empty; its existence is the whole message.
            std::fclose(std::fopen(a, "w"));
            ++i;
        } else if (step == "wait") {
            for (int n = 0; access(a, F_OK) != 0; ++n) {
                if (n == 30000) return 1;  // a minute: the other host is gone
                usleep(2000);
            }
            ++i;
        } else if (step == "stay") {
            std::fflush(stdout);
            // Skips JLINKARM_Close, but exit still runs the static destructors and atexit handlers
            // of the process and its libraries.
            std::exit(0);
        } else {
            std::fprintf(stderr, "bad step %s\n", step.c_str());
            return 2;
        }
        // Output to a pipe is block buffered, so without this a later wait would hold back results
        // already obtained.
        std::fflush(stdout);
    }
    Fn<void (*)()>("JLINKARM_Close")();
    return 0;
}
