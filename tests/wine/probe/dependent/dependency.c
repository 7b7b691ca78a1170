// A library that another one imports: says on the debugger channel where it
// was loaded from, so that a test sees which copy the loader took.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        char path[MAX_PATH] = "?";
        char line[MAX_PATH + 32];
        GetModuleFileNameA(self, path, sizeof path);
        wsprintfA(line, "DEPENDENCY LOADED FROM %s", path);
        OutputDebugStringA(line);
    }
    return TRUE;
}

__declspec(dllexport) int KorvoDependencyMark(void) { return 1; }
