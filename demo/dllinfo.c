/* Loads a DLL the way a host would and shows what it offers: its exports
   and its version block. */
#include <stdio.h>
#include <windows.h>

/* The entry points of a COM server that registers itself. */
static const char* const kExports[] = {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                                       "DllUnregisterServer"};
static const char* const kStrings[] = {"FileVersion",  "ProductVersion",   "FileDescription", "ProductName",
                                       "InternalName", "OriginalFilename", "OLESelfRegister"};

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: dllinfo PATH-TO-DLL\n");
        return 2;
    }
    /* With this flag the DLL's own dependencies are looked for in its directory instead of this
       program's. Windows expects a full path with it. */
    HMODULE dll = LoadLibraryExA(argv[1], NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll == NULL) {
        printf("cannot load %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    printf("loaded %s\n", argv[1]);
    int missing = 0;
    for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
        FARPROC entry = GetProcAddress(dll, kExports[i]);
        printf("  export %-20s %s\n", kExports[i], entry ? "present" : "MISSING");
        /* Adds one for each absent export. The count decides the exit status at the end; an absent
           version string is printed but does not change it. */
        missing += entry == NULL;
    }

    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
    if (size == 0) {
        printf("  no version block\n");
        return 1;
    }
    char* block = (char*)malloc(size);
    if (block == NULL || !GetFileVersionInfoA(argv[1], 0, size, block)) {
        printf("  version block unreadable\n");
        return 1;
    }
    /* VerQueryValueA returns pointers into block, so block can be freed only after the last value
       is printed. */
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    if (VerQueryValueA(block, "\\", (void**)&fixed, &length) && fixed) {
        /* Each DWORD packs two parts: 0x00010002 prints as 1.2. */
        printf("  file version    %u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
               HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
        printf("  product version %u.%u.%u.%u\n", HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
               HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
    }
    for (size_t i = 0; i < sizeof kStrings / sizeof kStrings[0]; ++i) {
        char key[96];
        char* value = NULL;
        /* Strings are looked up under this one language and code page; a DLL that keeps them under
           another shows them as absent. */
        snprintf(key, sizeof key, "\\StringFileInfo\\040904B0\\%s", kStrings[i]);
        if (VerQueryValueA(block, key, (void**)&value, &length))
            printf("  %-16s \"%s\"\n", kStrings[i], length ? value : "");
        else
            printf("  %-16s (absent)\n", kStrings[i]);
    }
    free(block);
    FreeLibrary(dll);
    return missing ? 1 : 0;
}
