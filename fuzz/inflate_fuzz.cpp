// The loader's inflater against zlib on any input: the first two bytes are
// the output room, the rest the raw deflate stream. The inflater must
// accept exactly what zlib accepts within that room, produce the same
// bytes, and never touch memory outside its buffers (exactly their size,
// so that ASan sees a stray access).
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include "inflate.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint32_t room = uint32_t(data[0]) | uint32_t(data[1]) << 8;
    const size_t length = size - 2;
    std::unique_ptr<uint8_t[]> in(new uint8_t[length ? length : 1]);
    if (length) std::memcpy(in.get(), data + 2, length);
    std::unique_ptr<uint8_t[]> out(new uint8_t[room ? room : 1]);
    std::unique_ptr<uint8_t[]> expected(new uint8_t[room ? room : 1]);
    static inflate_work work;
    uint32_t written = 0;
    const int ours = loader_inflate(&work, out.get(), room, in.get(), uint32_t(length), &written);
    if (written > room) abort();

    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) abort();
    z.next_in = in.get();
    z.avail_in = uInt(length);
    z.next_out = expected.get();
    z.avail_out = room;
    const int theirs = inflate(&z, Z_FINISH);
    const uLong produced = z.total_out;
    inflateEnd(&z);
    if ((ours == INFLATE_OK) != (theirs == Z_STREAM_END)) abort();
    if (ours == INFLATE_OK && (written != produced || std::memcmp(out.get(), expected.get(), written) != 0)) abort();
    return 0;
}
