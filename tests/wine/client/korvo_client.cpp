// Test client: creates KORVODLL through COM as a host does and runs one
// command per argument (or per stdin line), one result line per command.
// The grammar is in README.md; tests depend on it, keep it stable.
#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "KORVO_DLL_h.h"
#include "support/data_pattern.h"
#include "support/format.h"

namespace {

// The exit status is 0 when every command could be run. An HRESULT other than S_OK is only printed
// and does not change it.
constexpr int kUsageExit = 2;
constexpr int kFailExit = 1;
// Neither number is passed to the scan call, so the DLL has to keep within both by agreement.
constexpr int kScanEntries = 64;
constexpr int kScanBufferSize = 300;
// Pre-filled into out arguments, so that a value the DLL never wrote shows.
constexpr int kUnsetCode = -1;
constexpr int kUnsetHandle = -1;

// Thrown when an option or command cannot be understood. It ends the run with a USAGE line and
// kUsageExit.
struct UsageError {
    std::string message;
};

// Thrown when a well-formed request cannot be carried out or gives an unusable result. It ends the
// run with a FAIL line and kFailExit.
struct Failure {
    std::string message;
};

// Flushes after each line, so a reader on a pipe sees a result before the next command runs, and
// printed results survive a crash inside the DLL.
void Line(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A quote opens a quoted token only at the token's start, and there is no escape inside it. So
// open "My Probe" gives two tokens, "" gives one empty token, and a"b keeps its quote as an
// ordinary character. CR counts as a separator, which lets CRLF input work.
std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n') {
            ++i;
            continue;
        }
        std::string token;
        if (line[i] == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string::npos) throw UsageError{"unterminated quote"};
            token = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n') {
                token += line[i++];
            }
        }
        tokens.push_back(token);
    }
    return tokens;
}

// The usual reflected CRC-32, as in zlib: it starts with all ones and inverts the result. The text
// 123456789 gives CBF43926 and an empty block gives 0.
uint32_t Crc32(const unsigned char* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The subtraction makes a mask of all ones when the low bit is set and zero otherwise, so
        // the polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string Hex(const unsigned char* data, size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// Gives 0 to 15, or -1 for any other character. Callers must test for -1 before they calculate
// with it.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns split commands into calls on one object and remembers the last handle between them. The
// pointer is borrowed: Main creates the object and releases it after the client is gone.
class Client {
public:
    explicit Client(IKORVODLL* object) : m_object(object) {}

    // The argument count is checked before any argument is indexed. A bad command throws and so
    // ends the whole run, while a failed HRESULT prints its line and lets the next command go on.
    void Run(const std::vector<std::string>& args)
    {
        if (args.empty()) throw UsageError{"empty command"};
        const std::string& verb = args[0];
        if (verb == "scan") {
            Expect(args, 0);
            Scan();
        } else if (verb == "open") {
            Expect(args, 1);
            Open(args[1]);
        } else if (verb == "close") {
            Expect(args, 1);
            // The remembered handle is left alone, so @ still means the closed handle until
            // another open succeeds.
            if (Checked(m_object->QN37Boot_Close(Number(args[1])))) Line("CLOSE");
        } else if (verb == "write_int" || verb == "write_short" || verb == "write_byte") {
            Expect(args, 3);
            WriteValue(verb, Number(args[1]), Number(args[2]), Number(args[3]));
        } else if (verb == "read_int" || verb == "read_short" || verb == "read_byte") {
            Expect(args, 2);
            ReadValue(verb, Number(args[1]), Number(args[2]));
        } else if (verb == "write_data") {
            Expect(args, 3);
            WriteData(Number(args[1]), Number(args[2]), args[3]);
        } else if (verb == "read_data") {
            if (args.size() != 4 && args.size() != 5) throw UsageError{"read_data takes 3 or 4 arguments"};
            // An empty string stands for no output file.
            ReadData(Number(args[1]), Number(args[2]), Number(args[3]), args.size() == 5 ? args[4] : std::string());
        } else if (verb == "go") {
            Expect(args, 2);
            int err = kUnsetCode;
            if (Checked(m_object->QN37Boot_Go(Number(args[1]), Number(args[2]), &err))) Line(Format("ERR %d", err));
        } else if (verb == "speed") {
            Expect(args, 2);
            Ok(m_object->QN37Boot_JlinkSetSpeed(Number(args[1]), Number(args[2])));
        } else if (verb == "usbcommtype") {
            Expect(args, 1);
            Ok(m_object->QN37Boot_UsbCommType(Number(args[1])));
        } else if (verb == "jlinkinterface") {
            Expect(args, 1);
            Ok(m_object->QN37Boot_JlinkInterface(Number(args[1])));
        } else if (verb == "jlinktimeout") {
            Expect(args, 1);
            Ok(m_object->QN37Boot_JlinkSetTimeout(Number(args[1])));
        } else {
            throw UsageError{"unknown command '" + verb + "'"};
        }
    }

private:
    static void Expect(const std::vector<std::string>& args, size_t count)
    {
        // The count leaves out the verb itself, hence the extra one.
        if (args.size() != count + 1)
            throw UsageError{Format("%s takes %u argument(s)", args[0].c_str(), unsigned(count))};
    }

    // Decimal, negative decimal or 0x hex, as a 32-bit pattern; @ is the
    // last non-zero handle that open gave.
    int Number(const std::string& text) const
    {
        if (text == "@") {
            if (m_lastHandle == 0) throw UsageError{"@ used before open gave a handle"};
            return m_lastHandle;
        }
        size_t i = 0;
        bool negative = false;
        if (i < text.size() && text[i] == '-') {
            negative = true;
            ++i;
        }
        int base = 10;
        // More than two characters must be left, so a bare 0x is read as decimal and rejected at
        // the x. The sign is already skipped, so -0x10 is accepted and gives -16.
        if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            base = 16;
            i += 2;
        }
        if (i >= text.size()) throw UsageError{"bad number '" + text + "'"};
        uint64_t value = 0;
        for (; i < text.size(); ++i) {
            int digit = HexDigit(text[i]);
            if (digit < 0 || digit >= base) throw UsageError{"bad number '" + text + "'"};
            value = value * base + digit;
            // Tested after every digit, so the 64-bit value cannot overflow: it is at most
            // 0xFFFFFFFF before the next multiplication.
            if (value > 0xFFFFFFFFull) throw UsageError{"number out of range '" + text + "'"};
        }
        // Negative numbers reach down to -2147483648, while positive ones may use all 32 bits.
        // 0xFFFFFFFF and -1 therefore give the same int.
        if (negative && value > 0x80000000ull) throw UsageError{"number out of range '" + text + "'"};
        // The subtraction wraps in 64 bits and the cast keeps the low half: -5 becomes 0xFFFFFFFB.
        uint32_t bits = static_cast<uint32_t>(negative ? 0 - value : value);
        return static_cast<int>(bits);
    }

    // Only S_OK passes; other success codes such as S_FALSE are printed as well. Callers print
    // their own result only on true, which keeps a refused call to a single line.
    static bool Checked(HRESULT hr)
    {
        if (hr == S_OK) return true;
        Line(Format("HRESULT 0x%08lX", static_cast<unsigned long>(hr)));
        return false;
    }

    static void Ok(HRESULT hr)
    {
        if (Checked(hr)) Line("OK");
    }

    // Hands the DLL an array of 64 pointers to zeroed buffers, cast to the parameter's type. The
    // DLL marks the end by setting the entry after the last device to null: with two devices
    // list[2] is null and count becomes 2. Every used entry is checked before the first line is
    // printed, so a failure leaves no partial result.
    void Scan()
    {
        std::vector<std::vector<unsigned char>> buffers(kScanEntries, std::vector<unsigned char>(kScanBufferSize, 0));
        unsigned char* list[kScanEntries];
        for (int i = 0; i < kScanEntries; ++i) list[i] = buffers[i].data();
        if (!Checked(m_object->QN37Boot_Scan(reinterpret_cast<unsigned char*>(list)))) return;
        int count = 0;
        while (count < kScanEntries && list[count] != nullptr) ++count;
        // Without this test a list lacking its end mark would pass for 64 devices.
        if (count == kScanEntries) throw Failure{"scan: no null entry among the 64 entries"};
        for (int i = 0; i < count; ++i) {
            // Names must be written into the buffers given, not returned by swapping the pointer.
            if (list[i] != buffers[i].data()) throw Failure{Format("scan: entry %d no longer points to its buffer", i)};
            // The entry is printed as a C string below, which would read past the buffer if no NUL
            // lay within its 300 bytes.
            if (std::memchr(list[i], 0, kScanBufferSize) == nullptr)
                throw Failure{Format("scan: entry %d has no NUL", i)};
        }
        Line(Format("SCAN %d", count));
        for (int i = 0; i < count; ++i) Line(std::string("DEV ") + reinterpret_cast<const char*>(list[i]));
    }

    void Open(const std::string& name)
    {
        // The call takes a non-const pointer, so it gets its own writable copy, ended by a NUL.
        std::vector<unsigned char> text(name.begin(), name.end());
        text.push_back(0);
        int handle = kUnsetHandle;
        if (!Checked(m_object->QN37Boot_Open(text.data(), &handle))) return;
        // A handle of 0 counts as a failed open: it is printed, but @ keeps the earlier handle.
        if (handle != 0) m_lastHandle = handle;
        Line(Format("OPEN %d", handle));
    }

    void WriteValue(const std::string& verb, int handle, int value, int address)
    {
        int err = kUnsetCode;
        HRESULT hr;
        if (verb == "write_int") {
            hr = m_object->QN37Boot_Write_Int(handle, value, address, &err);
        } else if (verb == "write_short") {
            // The cast keeps the low 16 bits, so 0x12345 is sent as 0x2345; the byte case below
            // likewise keeps the low 8.
            hr = m_object->QN37Boot_Write_Short(handle, static_cast<short>(value), address, &err);
        } else {
            hr = m_object->QN37Boot_Write_Byte(handle, static_cast<unsigned char>(value), address, &err);
        }
        if (Checked(hr)) Line(Format("ERR %d", err));
    }

    void ReadValue(const std::string& verb, int handle, int address)
    {
        int err = kUnsetCode;
        if (verb == "read_int") {
            int value = 0;
            if (Checked(m_object->QN37Boot_Read_Int(handle, &value, address, &err))) {
                Line(Format("VALUE 0x%08X ERR %d", static_cast<unsigned>(value), err));
            }
        } else if (verb == "read_short") {
            short value = 0;
            if (Checked(m_object->QN37Boot_Read_Short(handle, &value, address, &err))) {
                // Going through unsigned short prevents sign extension: -1 prints as 0xFFFF, not
                // 0xFFFFFFFF.
                Line(Format("VALUE 0x%04X ERR %d", static_cast<unsigned>(static_cast<unsigned short>(value)), err));
            }
        } else {
            unsigned char value = 0;
            if (Checked(m_object->QN37Boot_Read_Byte(handle, &value, address, &err))) {
                Line(Format("VALUE 0x%02X ERR %d", static_cast<unsigned>(value), err));
            }
        }
    }

    static std::string FilePath(const std::string& spec)
    {
        // The size test rejects a prefix with no path after it.
        if (spec.compare(0, 5, "file:") != 0 || spec.size() == 5)
            throw UsageError{"expected file:<path>, got '" + spec + "'"};
        return spec.substr(5);
    }

    // An empty file gives an empty vector, which WriteData sends as a valid pointer with size 0.
    static std::vector<unsigned char> ReadFile(const std::string& path)
    {
        FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) throw Failure{"cannot read " + path};
        std::vector<unsigned char> data;
        unsigned char chunk[65536];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) data.insert(data.end(), chunk, chunk + got);
        std::fclose(file);
        return data;
    }

    // hex:<bytes>, file:<path>, pattern:<size>:<seed>, null:<size>.
    void WriteData(int handle, int address, const std::string& spec)
    {
        std::vector<unsigned char> data;
        bool null = false;
        int size = 0;
        if (spec.compare(0, 4, "hex:") == 0) {
            std::string hex = spec.substr(4);
            // Two digits make one byte, so an odd count is refused; hex:0aFF gives 10 and 255, and
            // hex: alone gives an empty block.
            if (hex.size() % 2 != 0) throw UsageError{"hex: needs pairs of digits"};
            for (size_t i = 0; i < hex.size(); i += 2) {
                int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
                if (high < 0 || low < 0) throw UsageError{"bad hex digit in '" + hex + "'"};
                data.push_back(static_cast<unsigned char>(high * 16 + low));
            }
            size = static_cast<int>(data.size());
        } else if (spec.compare(0, 5, "file:") == 0) {
            data = ReadFile(FilePath(spec));
            size = static_cast<int>(data.size());
        } else if (spec.compare(0, 8, "pattern:") == 0) {
            size_t colon = spec.find(':', 8);
            if (colon == std::string::npos) throw UsageError{"expected pattern:<size>:<seed>"};
            // For pattern:256:7 the second colon is at index 11, so three characters from index 8
            // give the size and the rest gives the seed. Both go through Number and may be written
            // in hex.
            size = Number(spec.substr(8, colon - 8));
            if (size < 0) throw UsageError{"pattern size must not be negative"};
            const uint32_t seed = static_cast<uint32_t>(Number(spec.substr(colon + 1)));
            const std::string bytes = Pattern(static_cast<size_t>(size), seed);
            data.assign(bytes.begin(), bytes.end());
        } else if (spec.compare(0, 5, "null:") == 0) {
            null = true;
            // Passed on as given, even when negative, because no buffer is built from it here.
            size = Number(spec.substr(5));
        } else {
            throw UsageError{"unknown data '" + spec + "'"};
        }
        // A non-null pointer even for an empty block.
        unsigned char empty = 0;
        // An empty vector may return null from data(), which would look like the null: case.
        unsigned char* buffer = null ? nullptr : (data.empty() ? &empty : data.data());
        int err = kUnsetCode;
        if (Checked(m_object->QN37Boot_Write_Data(handle, address, buffer, size, &err))) Line(Format("ERR %d", err));
    }

    void ReadData(int handle, int address, int size, const std::string& fileSpec)
    {
        // Checked before the device is read, so a bad file argument is reported without any call
        // to the DLL.
        std::string path = fileSpec.empty() ? std::string() : FilePath(fileSpec);
        // A negative size gets an empty buffer here, yet the call below still receives the
        // negative number. The zero fill gives bytes the DLL leaves unwritten a fixed value.
        std::vector<unsigned char> data(size > 0 ? static_cast<size_t>(size) : 0, 0);
        unsigned char empty = 0;
        int err = kUnsetCode;
        // Only the HRESULT stops the command. When err reports an error, the buffer is still saved
        // and printed along with that code.
        if (!Checked(m_object->QN37Boot_Read_Data(handle, address, data.empty() ? &empty : data.data(), size, &err))) {
            return;
        }
        if (!path.empty()) {
            FILE* file = std::fopen(path.c_str(), "wb");
            // For an empty block fwrite returns 0, which equals the size, so an empty file is
            // created and no failure is raised.
            if (file == nullptr || std::fwrite(data.data(), 1, data.size(), file) != data.size()) {
                if (file) std::fclose(file);
                throw Failure{"cannot write " + path};
            }
            std::fclose(file);
        }
        std::string line =
            Format("DATA %d %08X ERR %d", size, static_cast<unsigned>(Crc32(data.data(), data.size())), err);
        // Blocks of up to 64 bytes are also shown in full; larger ones are compared by size and
        // checksum, or through the file.
        if (!data.empty() && data.size() <= 64) line += " HEX " + Hex(data.data(), data.size());
        Line(line);
    }

    IKORVODLL* m_object;
    // Zero means that no open has given a handle yet.
    int m_lastHandle = 0;
};

// Does what regsvr32 does: loads the DLL and calls its registration entry. Failing to load it or
// to find the entry throws, while the entry's own HRESULT goes back to the caller to judge.
HRESULT RegisterDll(const std::string& path)
{
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) throw Failure{Format("register: cannot load %s (error %lu)", path.c_str(), GetLastError())};
    auto entry = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
    if (entry == nullptr) {
        FreeLibrary(module);
        throw Failure{"register: no DllRegisterServer in " + path};
    }
    HRESULT hr = entry();
    FreeLibrary(module);
    return hr;
}

// Works in a fixed order: options, COM start, optional registration, class lookup, creation,
// commands, release. Errors before the object exists leave through exceptions to main; errors in
// commands are caught here, so that the clean-up still runs.
int Main(int argc, char** argv)
{
    bool byClsid = false;
    bool multithreaded = false;
    std::string registerPath;
    int first = 1;
    // Options must come first. The loop ends at "--" or at the first argument without leading
    // dashes, and leaves first at the first command: for --mta scan that is index 2.
    for (; first < argc; ++first) {
        std::string option = argv[first];
        if (option == "--clsid") {
            byClsid = true;
        } else if (option == "--mta") {
            multithreaded = true;
        } else if (option == "--register") {
            if (first + 1 >= argc) throw UsageError{"--register needs a path"};
            registerPath = argv[++first];
        } else if (option == "--") {
            ++first;
            break;
        } else if (option.compare(0, 2, "--") == 0) {
            // Catches a misspelt option, which would otherwise be run as a command.
            throw UsageError{"unknown option " + option};
        } else {
            break;
        }
    }

    HRESULT hr = CoInitializeEx(nullptr, multithreaded ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) throw Failure{Format("CoInitializeEx 0x%08lX", static_cast<unsigned long>(hr))};
    // Must come before the lookup and the creation, which depend on the registry entries that
    // registration writes.
    if (!registerPath.empty()) {
        hr = RegisterDll(registerPath);
        if (FAILED(hr)) throw Failure{Format("register: DllRegisterServer 0x%08lX", static_cast<unsigned long>(hr))};
    }
    // With --clsid the compiled-in class id is used and the ProgID lookup is skipped; otherwise
    // the lookup overwrites it.
    CLSID clsid = CLSID_KORVODLL;
    if (!byClsid) {
        hr = CLSIDFromProgID(L"KORVO_DLL.KORVODLL", &clsid);
        if (FAILED(hr)) throw Failure{Format("CLSIDFromProgID 0x%08lX", static_cast<unsigned long>(hr))};
    }
    IKORVODLL* object = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKORVODLL, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) throw Failure{Format("CoCreateInstance 0x%08lX", static_cast<unsigned long>(hr))};

    int status = 0;
    try {
        Client client(object);
        if (first < argc) {
            // Each argument is one whole command, so a command with operands has to be quoted in
            // the shell. An empty argument is a usage error, unlike a blank line on stdin.
            for (int i = first; i < argc; ++i) client.Run(Split(argv[i]));
        } else {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::vector<std::string> tokens = Split(line);
                // The emptiness test must come first, as tokens[0] does not exist for a blank
                // line. Lines starting with # are comments.
                if (tokens.empty() || tokens[0][0] == '#') continue;
                client.Run(tokens);
            }
        }
    } catch (const UsageError& e) {
        Line("USAGE " + e.message);
        status = kUsageExit;
    } catch (const Failure& e) {
        Line("FAIL " + e.message);
        status = kFailExit;
    }
    // The object must be released before CoUninitialize, which unloads in-process servers; a later
    // Release would call into code that is gone.
    object->Release();
    CoUninitialize();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    // Catches what Main throws outside its command loop, such as a bad option or a failed COM
    // start, and reports it with the same lines and exit codes as a failed command.
    try {
        return Main(argc, argv);
    } catch (const UsageError& e) {
        Line("USAGE " + e.message);
        return kUsageExit;
    } catch (const Failure& e) {
        Line("FAIL " + e.message);
        return kFailExit;
    }
}
