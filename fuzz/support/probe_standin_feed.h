#pragma once
// The stand-in probe library of the fuzz targets: the product binds it
// through the library-loading seam, and a target hands it the fuzzed results
// through the feed that it exports.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "probe/library_loader.h"

using FeedFn = void (*)(const uint8_t*, size_t);

inline FeedFn StandIn()
{
    static FeedFn feed = [] {
        static ScopedProbeLibraryFile file(KORVO_PROBE_STANDIN);
        // Held for the whole run, so that the product's own references come and go on a loaded library.
        void* library = dlopen(KORVO_PROBE_STANDIN, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", KORVO_PROBE_STANDIN, dlerror());
            std::abort();
        }
        return reinterpret_cast<FeedFn>(dlsym(library, "KorvoFuzzProbeFeed"));
    }();
    return feed;
}
