// The replies to every monitor command, on a serial and on a USB pipe, from
// a fuzzed peer below the port seam. Built twice: with a peer that falls
// silent when its input ends, and with one that never does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "automation/errors.h"
#include "automation/link_backend.h"
#include "automation/settings.h"
#include "monitor/monitor_link.h"
#include "monitor/serial_pipe.h"
#include "monitor/xmodem.h"
#include "support/bounds.h"
#include "support/fuzz_peer.h"
#include "support/input.h"
#include "support/sim_clock.h"

#ifndef KORVO_PEER_MODE
// Finite applies unless the build defines the macro, so a second target can come from the same
// source.
#define KORVO_PEER_MODE PeerMode::Finite
#endif

namespace {

// The order must match kOpNames, which is indexed by these values. kOps stays last: it sizes that
// table and is the modulus that turns an input byte into an operation.
enum Op : uint8_t { kOpen, kClose, kWriteInt, kWriteShort, kWriteByte, kReadInt, kReadShort, kReadByte, kWriteData,
                    kReadData, kGo, kOps };

const char* const kOpNames[kOps] = {"Open", "Close", "WriteInt", "WriteShort", "WriteByte", "ReadInt",
                                    "ReadShort", "ReadByte", "WriteData", "ReadData", "Go"};

// The abort is what makes the fuzzer keep the input as a crash, so a broken rule must end here and
// not in an early return.
[[noreturn]] void Finding(const char* what, Op op, bool usb)
{
    std::fprintf(stderr, "finding: %s (%s on a %s pipe)\n", what, kOpNames[op], usb ? "USB" : "serial");
    std::abort();
}

// Gives the simulated time one operation may take, in microseconds. The pipe picks the set of
// time-outs, the operation picks the formula, and only the block transfers depend on size.
uint64_t BoundUs(Op op, bool usb, uint32_t size)
{
    using namespace bounds;
    const PortTimeouts& t = usb ? kUsbDefaultTimeouts : kSerialTimeouts;
    switch (op) {
    case kOpen: return OpenUs(t, !usb);
    case kClose: return CloseUs(t);
    case kWriteInt: case kWriteShort: case kWriteByte: return ScalarWriteUs(t);
    case kReadInt: case kReadShort: case kReadByte: return ScalarReadUs(t);
    case kGo: return GoUs(t);
    case kWriteData:
    case kReadData:
        // Only the serial bound tells reads from writes; the USB bound depends on the size alone.
        return usb ? UsbBlockUs(t, size) : SerialBlockUs(t, size, op == kReadData);
    default:
        return 0;
    }
}

// A USB block write that reports success put exactly the host's bytes on
// the line, each piece behind its own command.
void CheckUsbWrite(const std::string& written, int32_t address, const std::vector<uint8_t>& data)
{
    // Two positions move in step: `at` through the recorded line, commands included, and `done`
    // through the host's data alone.
    size_t at = 0;
    for (size_t done = 0; done < data.size();) {
        // A piece holds at most 0xFC00 (64512) bytes. For 70000 bytes at 0x20000000 the line must
        // carry S20000000,0000FC00# and 64512 bytes, then S2000FC00,00001570# and the other 5488.
        const size_t chunk = data.size() - done < 0xFC00 ? data.size() - done : 0xFC00;
        char command[24];
        // The cast keeps the low 32 bits of the sum, so a negative address prints as its bit
        // pattern: -16 gives FFFFFFF0. A command is 19 characters and its terminator, which fits
        // the buffer.
        std::snprintf(command, sizeof command, "S%08X,%08X#", static_cast<unsigned>(address + done),
                      static_cast<unsigned>(chunk));
        // A line that ends early compares unequal and is reported. `at` moves only past text that
        // matched, so it cannot pass the end of `written`, where compare would throw.
        if (written.compare(at, std::strlen(command), command) != 0) Finding("wrong block command", kWriteData, true);
        at += std::strlen(command);
        if (written.compare(at, chunk, reinterpret_cast<const char*>(data.data() + done), chunk) != 0)
            Finding("block bytes not those of the host", kWriteData, true);
        at += chunk;
        done += chunk;
    }
    // For an empty block the loop does not run, and this demands that nothing was sent at all.
    if (at != written.size()) Finding("bytes beyond the block", kWriteData, true);
}

template <typename Pipe>
void Run(Pipe& pipe, FuzzPeer& peer, Op op, bool usb, int32_t address, int32_t value, uint32_t size)
{
    CLinkBackend& monitor = usb ? UsbBackend() : SerialBackend();
    std::vector<uint8_t> block(size);
    for (uint32_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
    int32_t code = 0;
    uint16_t status = 0;
    int32_t word = 0;
    int16_t half = 0;
    uint8_t byte = 0;
    // The port was opened before this call, so the peer's logs may already hold traffic. These
    // marks let the checks below look at this operation's bytes alone.
    const size_t writtenBefore = peer.written.size();
    const size_t deliveredBefore = peer.delivered.size();
    bool raised = false;
    {
        char call[96];
        std::snprintf(call, sizeof call, "%s of %u bytes on a %s pipe%s", kOpNames[op], size, usb ? "USB" : "serial",
                      usb && usbCommType == 1 ? " with long time-outs" : "");
        // The bound sits outside the try but inside this block, so it also covers a call that
        // throws, and it is over before the results are checked.
        simclock::ScopedBound bound(call, BoundUs(op, usb, size));
        try {
            switch (op) {
            case kOpen: status = monitor.Open(pipe); break;
            case kClose: monitor.Close(pipe); break;
            case kWriteInt: status = monitor.WriteInt(pipe, value, address); break;
            case kWriteShort: status = monitor.WriteShort(pipe, static_cast<int16_t>(value), address); break;
            case kWriteByte: status = monitor.WriteByte(pipe, static_cast<uint8_t>(value), address); break;
            case kReadInt: status = monitor.ReadInt(pipe, &word, address); break;
            case kReadShort: status = monitor.ReadShort(pipe, &half, address); break;
            case kReadByte: status = monitor.ReadByte(pipe, &byte, address); break;
            // Exact-size buffers: one byte outside is a sanitizer finding.
            case kWriteData: {
                const BlockResult result = monitor.WriteData(pipe, address, block.data(), static_cast<int32_t>(size));
                status = result.status;
                code = result.code;
                break;
            }
            case kReadData: {
                const BlockResult result = monitor.ReadData(pipe, address, block.data(), static_cast<int32_t>(size));
                status = result.status;
                code = result.code;
                break;
            }
            case kGo: status = monitor.Go(pipe, address); break;
            default: return;
            }
        } catch (const CERRORTarget&) {
            // A target error is an allowed outcome. When a block call throws, its result is never
            // assigned, so status and code keep their zeros; without this flag that would pass for
            // success.
            raised = true;
        }
    }
    // The checks on the code come before the early return, because they must hold for failed
    // transfers too.
    if (code != 0 && code != kErrBlockTransfer) Finding("a block reported a code other than 0 or 61444", op, usb);
    if (usb && code != 0) Finding("a USB transfer reported an XMODEM failure", op, usb);
    if (raised || status != 0 || code != 0) return;
    const std::string written = peer.written.substr(writtenBefore);
    const std::string delivered = peer.delivered.substr(deliveredBefore);
    // A read that succeeded returns exactly what the peer sent, in order.
    auto sameAs = [&](const void* value, size_t count) {
        // The length must match as well as the content, so a reply byte that was left over or
        // skipped is also a finding. The test for zero keeps memcmp away from the null pointer
        // that an empty vector may give.
        if (delivered.size() != count || (count != 0 && std::memcmp(delivered.data(), value, count) != 0))
            Finding("a read that succeeded returned bytes the peer did not send", op, usb);
    };
    if (op == kReadInt) sameAs(&word, 4);
    if (op == kReadShort) sameAs(&half, 2);
    if (op == kReadByte) sameAs(&byte, 1);
    // Only USB blocks are compared directly: a serial block travels in XMODEM packets, so its raw
    // line is not equal to the data.
    if (usb && op == kReadData) sameAs(block.data(), size);
    // The largest block makes 131071 data bytes and three commands of 19, or 131128 in all, well
    // below this limit.
    if (usb && op == kWriteData && written.size() < (size_t{1} << 20)) {
        // The pattern is built afresh because the call had access to `block` itself; a change made
        // there would otherwise spoil the comparison. The formula must stay the same as the one
        // that filled `block`.
        std::vector<uint8_t> expected(size);
        for (uint32_t i = 0; i < size; ++i) expected[i] = static_cast<uint8_t>(i * 7 + 3);
        CheckUsbWrite(written, address, expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    // The fields are taken from the input in a fixed order. Adding, dropping or moving one changes
    // what every saved input means.
    const Op op = static_cast<Op>(in.Byte() % kOps);
    const bool usb = in.Bit();
    usbCommType = in.Bit() ? 1 : 0;
    const int32_t address = static_cast<int32_t>(in.U32());
    const int32_t value = static_cast<int32_t>(in.U32());
    // Up to three serial read pieces, or past two USB pieces.
    uint32_t blockSize = in.U16();
    if (in.Bit()) blockSize += 0x10000;
    // Serial sizes run from 0 to 12288: an input of 20000 becomes 7711. USB sizes reach 131071,
    // which is two full pieces and 2047 bytes.
    if (!usb) blockSize %= 3 * 4096 + 1;
    const uint8_t openFails = in.Byte();

    simclock::Reset();
    FuzzPeer peer(in.Rest(), in.RestSize(), KORVO_PEER_MODE);
    // Only the byte values 1, 2 and 3 give a non-zero setting, so nearly all inputs leave it at 0.
    // It must be set before OpenPort.
    peer.openFails = openFails < 4 ? openFails : 0;
    XMD_Init(XMD_Driver);
    if (usb) {
        std::unique_ptr<CUsbSerialPipe> pipe(new CUsbSerialPipe());
        pipe->m_name = "COM5";
        pipe->OpenPort("COM5");
        // The outcome of OpenPort is not looked at, so the operation is also tried on a pipe whose
        // port may not have opened.
        Run(*pipe, peer, op, usb, address, value, blockSize);
        pipe->ClosePort();
    } else {
        std::unique_ptr<CSerialPipe> pipe(new CSerialPipe());
        pipe->m_name = "COM5";
        pipe->OpenPort("COM5");
        Run(*pipe, peer, op, usb, address, value, blockSize);
        pipe->ClosePort();
    }
    // By now the pipe has been closed and destroyed, while the peer, declared before it, still
    // lives to give its count.
    if (peer.openHandles != 0) Finding("a port handle was left open", op, usb);
    usbCommType = 0;
    return 0;
}
