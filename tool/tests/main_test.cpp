// The tool's program as a user runs it: what it does when memory runs out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A 48 MiB raw image, within what an image may hold, under an address-space
// limit of `limitKiB`: the file and its image cannot both be held.
TEST(ToolMain, AnAllocationFailureIsOneSentenceAndExit5)
{
    char dir[] = "/tmp/korvo-main-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string image = std::string(dir) + "/big.bin", err = std::string(dir) + "/err.txt";
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 48u << 20);
    auto run = [&](const char* limitKiB) {
        const std::string command = std::string("ulimit -v ") + limitKiB + "; exec " + KORVO_TOOL + " load " + image +
                                    " --addr 0x20000000 --device /nonexistent/port >/dev/null 2>" + err;
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    EXPECT_EQ(run("65536"), 5);
    EXPECT_EQ(ReadFile(err), "korvo: out of memory: this computer cannot hold what the command needs\n");
    // With room, the same line gets as far as the device.
    EXPECT_EQ(run("unlimited"), 2);
    EXPECT_NE(ReadFile(err).find("/nonexistent/port"), std::string::npos) << ReadFile(err);
    std::filesystem::remove_all(dir);
}

}  // namespace
