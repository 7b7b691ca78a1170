#include "automation/korvodll.h"
#include "wiring/in_process.h"

// Kept apart so that tests wiring their own doubles do not link the backends.
KORVODLL::KORVODLL()
    : KORVODLL(KorvoServices{{&SerialBackend(), &UsbBackend(), &ProbeBackend()}, &ProbeSpeed(), &DeviceScanner()})
{
}

CKorvoInProcess::CKorvoInProcess() = default;

CKorvoInProcess::Ref CKorvoInProcess::Create() { return Ref(new CKorvoInProcess()); }
