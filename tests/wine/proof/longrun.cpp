// Long-run resources: cycles of scan, open, one transfer and close on one
// link (or scans alone), with the process's memory and handles measured at
// the start, along the way and at the end, and the probe library's reference
// count at the end.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "proof_common.h"

namespace {

struct Resources {
    unsigned long long heapBytes = 0;     // busy blocks of every heap of the process
    unsigned long long privateBytes = 0;  // committed private memory
    unsigned long handles = 0;
};

// Wine answers GetProcessHandleCount and the private-bytes counter with 0,
// so both are counted directly: every handle value that names an object,
// every committed private region.
unsigned long CountHandles()
{
    unsigned long count = 0;
    DWORD flags = 0;
    for (uintptr_t value = 4; value < 0x20000; value += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    return count;
}

unsigned long long CountPrivateBytes()
{
    unsigned long long bytes = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
         at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) bytes += info.RegionSize;
        if (static_cast<const char*>(info.BaseAddress) + info.RegionSize < at) break;
    }
    return bytes;
}

Resources Measure()
{
    Resources r;
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        PROCESS_HEAP_ENTRY entry{};
        HeapLock(heaps[i]);
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) r.heapBytes += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    r.privateBytes = CountPrivateBytes();
    r.handles = CountHandles();
    return r;
}

void Print(const char* when, long cycle, const Resources& r)
{
    std::printf("RESOURCES %s cycle=%ld heap=%llu private=%llu handles=%lu\n", when, cycle, r.heapBytes,
                r.privateBytes, r.handles);
    std::fflush(stdout);
}

// References held on the library: how many releases unload it. They are
// taken again afterwards, so that the DLL's own state stays as it was.
long LibraryReferences(const char* name)
{
    long references = 0;
    HMODULE module = GetModuleHandleA(name);
    while (module != nullptr && references < 1000000) {
        FreeLibrary(module);
        ++references;
        module = GetModuleHandleA(name);
    }
    for (long i = 0; i < references; ++i) LoadLibraryA(name);
    return references;
}

}  // namespace

int RunLongRun(IKORVODLL* object, int argc, char** argv)
{
    std::string kindName, name;
    long cycles = 1000;
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--kind") kindName = value;
        else if (key == "--name") name = value;
        else if (key == "--cycles") cycles = std::atol(value.c_str());
        else Fail("longrun: unknown option " + key);
    }
    const LinkKind kind = KindOf(kindName);
    if (kind != LinkKind::Scan && name.empty()) Fail("longrun: --name is required");
    std::vector<uint8_t> text(name.begin(), name.end());
    text.push_back(0);
    std::vector<uint8_t> block(256);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + 1);

    long failures = 0;
    long listed = 0;
    Resources first;
    const double start = NowMs();
    Print("before", 0, Measure());
    for (long cycle = 1; cycle <= cycles; ++cycle) {
        const std::vector<std::string> names = ScanNames(object);
        listed += static_cast<long>(names.size());
        if (kind != LinkKind::Scan) {
            int handle = 0;
            object->QN37Boot_Open(text.data(), &handle);
            int err = -1;
            object->QN37Boot_Write_Data(handle, 0x20000000, block.data(), static_cast<int>(block.size()), &err);
            if (handle == 0 || err != 0) {
                ++failures;
                if (failures <= 5) std::printf("PROBLEM cycle %ld: handle %d err %d\n", cycle, handle, err);
            }
            object->QN37Boot_Close(handle);
        }
        // The first cycle loads what stays loaded (the probe library, say).
        if (cycle == 1) {
            first = Measure();
            Print("start", cycle, first);
        } else if (cycle % (cycles / 10 > 0 ? cycles / 10 : 1) == 0) {
            Print("along", cycle, Measure());
        }
    }
    const Resources last = Measure();
    Print("end", cycles, last);
    const double span = cycles > 1 ? static_cast<double>(cycles - 1) : 1.0;
    std::printf("PER_CYCLE heap=%.1f private=%.1f handles=%.4f\n",
                (static_cast<double>(last.heapBytes) - static_cast<double>(first.heapBytes)) / span,
                (static_cast<double>(last.privateBytes) - static_cast<double>(first.privateBytes)) / span,
                (static_cast<double>(last.handles) - static_cast<double>(first.handles)) / span);
    std::printf("CYCLES %ld\nFAILURES %ld\nLISTED %ld\n", cycles, failures, listed);
    std::printf("PROBE_LIBRARY_REFERENCES %ld\n", LibraryReferences("JLinkARM.dll"));
    std::printf("SECONDS %.1f\n", (NowMs() - start) / 1000);
    std::fflush(stdout);
    return 0;
}
