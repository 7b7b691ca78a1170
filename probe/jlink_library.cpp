// The probe pipe's binding to the probe library, and the list of attached
// probes that the scan names its pipes after.
#include "automation/errors.h"
#include "base/trace.h"
#include "probe/jlink_pipe.h"

uint32_t g_jlinkCount = 0;
uint32_t g_jlinkSerial[kMaxListedProbes] = {};

namespace {
const char kLibraryName[] = "JLinkARM.dll";
}  // namespace

void CJlinkPipe::Unbind()
{
    m_hDll = nullptr;
    m_api = JlinkEntryPoints();
}

uint16_t CJlinkPipe::BindLibrary()
{
    // One binding per pipe: opening it again keeps the reference it holds,
    // which Disconnect releases.
    if (IsBound()) return kStatusOk;
    ProbeLibrary library = LoadProbeLibrary(kLibraryName);
    if (library == nullptr) {
        Unbind();
        return kStatusNotOpen;
    }
    JlinkEntryPoints api;
    const char* missing = nullptr;
#define KORVO_JLINK_RESOLVE(name, type) \
    api.name = reinterpret_cast<type>(ResolveProbeEntry(library, "JLINKARM_" #name));
#define KORVO_JLINK_REQUIRE(name, type) \
    KORVO_JLINK_RESOLVE(name, type)     \
    if (api.name == nullptr && missing == nullptr) missing = "JLINKARM_" #name;
    KORVO_JLINK_CALLED(KORVO_JLINK_REQUIRE)
    KORVO_JLINK_UNCALLED(KORVO_JLINK_RESOLVE)
#undef KORVO_JLINK_REQUIRE
#undef KORVO_JLINK_RESOLVE
    if (missing != nullptr) {
        // Not a library we can drive: never call through a null entry.
        char line[96];
        TraceFormatted(line, sizeof line, "JLinkARM.dll lacks %s", missing);
        ReleaseProbeLibrary(library);
        Unbind();
        return kStatusNotOpen;
    }
    m_hDll = library;
    m_api = api;
    return kStatusOk;
}

uint16_t CJlinkPipe::GetEmulatorList()
{
    if (BindLibrary() != 0) {
        g_jlinkCount = 0;
        return kStatusNotOpen;
    }
    JlinkEmuEntry entries[kLocalEmuEntries];
    int capacity = kLocalEmuEntries;
    int count = m_api.EMU_GetList(kJlinkHostUsb, entries, capacity);
    if (count < 0) count = 0;
    if (count > kLocalEmuEntries) {
        // Asked again for what is kept, never for what the library claims:
        // its count must not size anything.
        capacity = kMaxListedProbes;
        count = m_api.EMU_GetList(kJlinkHostUsb, entries, capacity);
        if (count < 0) count = 0;
    }
    if (count > kMaxListedProbes) {
        char line[80];
        TraceFormatted(line, sizeof line, "%d J-Link probes attached, only the first %d are listed", count,
                       kMaxListedProbes);
    }
    // A probe plugged in between the two queries has no entry to read.
    int found = count < capacity ? count : capacity;
    if (found > kMaxListedProbes) found = kMaxListedProbes;
    for (int i = 0; i < found; ++i) g_jlinkSerial[i] = entries[i].serialNumber;
    g_jlinkCount = static_cast<uint32_t>(found);
    return kStatusOk;
}
