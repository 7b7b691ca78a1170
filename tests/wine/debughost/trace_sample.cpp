// Emits a fixed sequence of traces that test_debughost.py knows byte for
// byte, then one trace per argument ("arg:" + argument), then "end".
//   --exit=N   exit code (default 42)
//   --sleep=MS sleep before the "end" trace
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

static volatile LONG g_veh_code;

static LONG CALLBACK on_exception(EXCEPTION_POINTERS* ep)
{
    if (ep->ExceptionRecord->ExceptionCode != 0xE0001234) return EXCEPTION_CONTINUE_SEARCH;
    g_veh_code = (LONG)ep->ExceptionRecord->ExceptionCode;
    return EXCEPTION_CONTINUE_EXECUTION;
}

static void trace(const std::string& s) { OutputDebugStringA(s.c_str()); }

int main(int argc, char** argv)
{
    unsigned long exit_code = 42, sleep_ms = 0;

    std::printf("sample stdout\n");
    std::fflush(stdout);
    std::fprintf(stderr, "sample stderr\n");

    trace("");
    trace("two\nlines\r");
    trace("back\\x41slash");

    std::string long_trace;
    for (int i = 0; i < 300; i++) long_trace += char(0x20 + i % 95);
    trace(long_trace);

    std::string all_bytes;
    for (int c = 1; c < 256; c++) all_bytes += char(c);
    trace(all_bytes);

    try {
        throw std::runtime_error("boom");
    } catch (const std::exception& e) {
        trace(std::string("caught:") + e.what());
    }

    // A structured exception must reach the program's handler first-chance.
    PVOID veh = AddVectoredExceptionHandler(1, on_exception);
    RaiseException(0xE0001234, 0, 0, nullptr);
    RemoveVectoredExceptionHandler(veh);
    char veh_text[32];
    std::snprintf(veh_text, sizeof veh_text, "veh:%08lx", (unsigned long)g_veh_code);
    trace(veh_text);

    OutputDebugStringW(L"wide");

    std::string big(5000, 'x');
    big[0] = '<';
    big[4999] = '>';
    trace(big);

    for (int i = 1; i < argc; i++) {
        trace(std::string("arg:") + argv[i]);
        if (!std::strncmp(argv[i], "--exit=", 7))
            exit_code = std::strtoul(argv[i] + 7, nullptr, 10);
        else if (!std::strncmp(argv[i], "--sleep=", 8))
            sleep_ms = std::strtoul(argv[i] + 8, nullptr, 10);
    }
    if (sleep_ms) Sleep(sleep_ms);
    trace("end");
    std::fflush(stdout);
    ExitProcess(exit_code);
}
