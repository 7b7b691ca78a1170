// Times what korvo's chunking costs, for bench/tool_chunking.py, under Wine:
//   tool_chunk_bench PORT FILE ADDRESS RUNS
// Each run times one QN37Boot_Write_Data of the whole file through the DLL,
// then `korvo load FILE --no-verify` through the same session code, and
// prints "SINGLE <seconds> CHUNKED <seconds>". Exit 1 on any failure.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include <windows.h>

#include "tool/commands.h"
#include "tool/session_factory.h"

namespace {

double Now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: tool_chunk_bench PORT FILE ADDRESS RUNS\n");
        return 1;
    }
    const std::string port = argv[1], file = argv[2], address = argv[3];
    const int runs = std::atoi(argv[4]);
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint32_t at = static_cast<uint32_t>(std::strtoul(address.c_str(), nullptr, 0));
    for (int run = 0; run < runs; ++run) {
        std::unique_ptr<Session> session = OpenSession(SessionRequest{}, std::cerr);
        session->Scan();
        const int handle = session->Open(port);
        if (handle == 0) return 1;
        const double start = Now();
        const int err = session->WriteBlock(handle, at, data.data(), static_cast<uint32_t>(data.size()));
        const double single = Now() - start;
        session->Close(handle);
        session.reset();
        if (err != 0) return 1;

        std::ostringstream out, messages;
        ToolIo io{out, messages, false, false, SteadyClock()};
        const int exit =
            RunTool({"--device", port, "load", file, "--addr", address, "--no-verify", "--json"}, io, OpenSession);
        if (exit != 0) {
            std::fprintf(stderr, "%s", messages.str().c_str());
            return 1;
        }
        const double chunked = nlohmann::json::parse(out.str())["seconds"].get<double>();
        std::printf("SINGLE %.4f CHUNKED %.4f\n", single, chunked);
        std::fflush(stdout);
    }
    return 0;
}
