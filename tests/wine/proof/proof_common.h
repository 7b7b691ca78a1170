#pragma once
// What the modes of proof_host share: the object, the clock, the scan, the
// codes and the bounds of the calls.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KORVO_DLL_h.h"
#include "fuzz/support/bounds.h"
#include "monitor/monitor_link.h"

enum : int {
    kCodeBadHandle = 61441,
    kCodeMisaligned = 61442,
    kCodeBlockTransfer = 61444,
    kCodeLink = 61445,
};

enum class LinkKind { Serial, Usb, Probe, Scan };
LinkKind KindOf(const std::string& name);

[[noreturn]] void Fail(const std::string& message);
double NowMs();

// A host's list of 64 entries of 300 bytes, as the test client passes it.
std::vector<std::string> ScanNames(IKORVODLL* object);
// Writes a file given by its Unix path (through Wine's drive Z:).
void WriteUnixFile(const std::string& unixPath, const std::string& text);

int RunSoak(IKORVODLL* object, int argc, char** argv);
int RunLongRun(IKORVODLL* object, int argc, char** argv);
int RunSweep(IKORVODLL* object, int argc, char** argv);
