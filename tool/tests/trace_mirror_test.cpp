/*
 * Checks that Trace copies its lines to the target named by an environment variable, a file or
 * standard error, while TraceCapture still receives them all. The variable is set and cleared
 * between calls, so the tests also require each call to follow its current value.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/trace.h"

namespace {

std::string Content(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class TraceMirror : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/korvo-mirror-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    // The variable belongs to the whole process and would carry over into later tests, also when
    // an ASSERT ends one early.
    void TearDown() override
    {
        unsetenv(kTraceMirrorVariable);
        std::system(("rm -rf " + m_dir).c_str());
    }
    std::string m_dir;
};

// The file gets each line unchanged and in order, appended to what it held;
// the capture (the debugger channel natively) gets exactly the same lines.
TEST_F(TraceMirror, EveryLineGoesToTheNamedFileUnchanged)
{
    const std::string path = m_dir + "/trace.txt";
    std::ofstream(path) << "kept\n";
    TraceCapture capture;
    setenv(kTraceMirrorVariable, path.c_str(), 1);
    Trace("Open the COM port: OK");
    char line[kTraceRoom];
    // Formats into the caller's buffer and also traces the result, so no Trace call follows.
    TraceFormatted(line, sizeof line, "Total  %d serial com ports", 2);
    Trace("\\USBserial\\COM6\t\x01");
    // A null text counts as an empty line.
    Trace(nullptr);
    unsetenv(kTraceMirrorVariable);
    Trace("after");
    EXPECT_EQ(Content(path), "kept\nOpen the COM port: OK\nTotal  2 serial com ports\n\\USBserial\\COM6\t\x01\n\n");
    const std::vector<std::string> expected{"Open the COM port: OK", "Total  2 serial com ports",
                                            "\\USBserial\\COM6\t\x01", "", "after"};
    EXPECT_EQ(capture.Lines(), expected);
}

TEST_F(TraceMirror, StderrAndUnusableTargets)
{
    const std::string path = m_dir + "/stderr.txt";
    // Keeps the real standard error so that it can be put back after descriptor 2 points at the
    // file.
    const int saved = dup(2);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    dup2(file, 2);
    close(file);
    TraceCapture capture;
    setenv(kTraceMirrorVariable, "stderr", 1);
    Trace("to standard error");
    setenv(kTraceMirrorVariable, (m_dir + "/no/such/folder/trace.txt").c_str(), 1);
    // The folder does not exist, so the mirror has nowhere to write; the capture must get the line
    // all the same.
    Trace("nowhere");
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(Content(path), "to standard error\n");
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"to standard error", "nowhere"}));
}

}  // namespace
