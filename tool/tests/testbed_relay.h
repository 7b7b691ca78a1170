#pragma once
// What the tests under umockdev-wrapper share: a testbed, a board simulator
// started outside it, and a relay between a testbed tty and its pty.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/board_sim.h"

#include <umockdev.h>

// A testbed holding `devices` (umockdev's text form); the test fails when it
// does not run under umockdev-wrapper. Call it in ASSERT_NO_FATAL_FAILURE.
inline void NewTestbed(UMockdevTestbed*& bed, const char* devices)
{
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload && std::strstr(preload, "libumockdev-preload")) << "run this test under umockdev-wrapper";
    bed = umockdev_testbed_new();
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(bed, devices, &error)) << (error ? error->message : "");
}

// An unpaced board: the simulator is a plain program, so it runs outside
// the testbed that the product's udev calls see.
inline std::unique_ptr<BoardSim> StartOutsideTheTestbed(const std::string& mode, const std::string& baud = "0",
                                                        std::vector<std::string> extra = {})
{
    const std::string preload = std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "";
    unsetenv("LD_PRELOAD");
    std::vector<std::string> options{"--mode", mode, "--baud", baud};
    options.insert(options.end(), extra.begin(), extra.end());
    auto board = std::make_unique<BoardSim>(options);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    return board;
}

// Copies bytes both ways between two descriptors until destroyed.
class Relay {
public:
    Relay(int a, int b) : m_a(a), m_b(b), m_thread([this] { Run(); }) {}
    ~Relay()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    static void Pass(int from, int to)
    {
        char buffer[4096];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        for (ssize_t done = 0; n > 0 && done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w > 0)
                done += w;
            else if (errno != EAGAIN && errno != EINTR)
                return;
        }
    }
    void Run()
    {
        while (!m_stop) {
            pollfd fds[2] = {{m_a, POLLIN, 0}, {m_b, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            // A master whose slave is closed reports a hang-up until the next open.
            if (fds[0].revents & POLLIN) Pass(m_a, m_b);
            if (fds[1].revents & POLLIN) Pass(m_b, m_a);
            if ((fds[0].revents | fds[1].revents) & (POLLHUP | POLLERR)) ::usleep(2000);
        }
    }
    int m_a, m_b;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

