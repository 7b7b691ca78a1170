#include "automation/korvodll.h"

// Kept apart so that tests wiring their own doubles do not link the backends.
KORVODLL::KORVODLL() : KORVODLL(KorvoServices{{&SerialBackend(), &UsbBackend(), &ProbeBackend()}, &ProbeSpeed(), &DeviceScanner()}) {}
