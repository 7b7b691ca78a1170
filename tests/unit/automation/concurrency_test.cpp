#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "doubles.h"

namespace {

// Several host threads drive the methods at once; the backend notices any
// overlap, and the scanner and Close mutate the registry all the while.
TEST(Concurrency, MethodsNeverOverlapAndTheRegistryStaysWhole)
{
    Automation a;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> work{0};
    auto enter = [&] {
        if (inside.fetch_add(1) != 0) overlaps++;
        std::this_thread::yield();
        inside.fetch_sub(1);
        work++;
    };
    a.monitor.behaviour = [&](const std::string&, CPipe&, int32_t&) -> uint16_t {
        enter();
        return 0;
    };
    a.probe.behaviour = a.monitor.behaviour;
    std::atomic<int> scanned{0};
    a.scanner.onScan = [&](unsigned char**) {
        enter();
        // Registers a fresh pipe, as a scan that found a new device would.
        a.registry.Register(new FakePipe(scanned % 3, "COM" + std::to_string(100 + scanned++)));
    };

    constexpr int kThreads = 8, kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            unsigned char* list[1];
            for (int i = 0; i < kRounds; ++i) {
                int err = -1;
                int value = 0;
                if (t == 0 && i % 3 == 0) a.object.QN37Boot_Scan(reinterpret_cast<unsigned char*>(list));
                // Take any registered handle; it may be closed under us.
                int handle = 0;
                {
                    MethodLock lock;
                    if (!g_pipeList.Entries().empty()) handle = PipeHandle(g_pipeList.Entries().back());
                }
                a.object.QN37Boot_Write_Int(handle, i, 0x20000000, &err);
                EXPECT_TRUE(err == kErrNone || err == kErrBadHandle) << err;
                a.object.QN37Boot_Read_Int(handle, &value, 0x20000000, &err);
                EXPECT_TRUE(err == kErrNone || err == kErrBadHandle) << err;
                a.object.QN37Boot_JlinkSetSpeed(handle, 4000);
                a.object.QN37Boot_UsbCommType(t);
                if (t == 1 && i % 5 == 0) a.object.QN37Boot_Close(handle);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(work.load(), kRounds);
    EXPECT_EQ(g_pipeList.Entries().size() + a.monitor.closes.size() + a.probe.closes.size(),
              static_cast<size_t>(scanned.load()));
}

}  // namespace
