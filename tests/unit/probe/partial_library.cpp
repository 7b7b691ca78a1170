// A probe library that lacks most entry points: binding must refuse it
// before it calls anything.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int JLINKARM_EMU_GetList(int, void*, int) { std::abort(); }

extern "C" __attribute__((visibility("default"))) int JLINKARM_Open(void) { std::abort(); }
