// The trace mirror natively: what it refuses, what it drops without waiting,
// how it says so, and the files it makes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/trace.h"

namespace {

using Lines = std::vector<std::string>;

class TraceMirrorTarget : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/korvo-mirror-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override
    {
        ::unsetenv(kTraceMirrorVariable);
        std::system(("rm -rf " + m_dir).c_str());
    }
    std::string m_dir;
};

// Each of these would hold the process (a FIFO's open waits for a reader, a
// reader that never reads stops the writes) or is no file at all.
TEST_F(TraceMirrorTarget, ATargetThatIsNoRegularFileIsRefusedOnceAndNeverWaitedOn)
{
    const std::string alone = m_dir + "/fifo-alone";
    const std::string stuck = m_dir + "/fifo-stuck";
    ASSERT_EQ(::mkfifo(alone.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(stuck.c_str(), 0600), 0);
    const int reader = ::open(stuck.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string targets[] = {alone, stuck, m_dir, "/dev/null"};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        TraceCapture capture;
        ::setenv(kTraceMirrorVariable, target.c_str(), 1);
        // More than a pipe holds.
        Lines expected{"KORVO_TRACE_FILE is not a regular file: " + target};
        for (int i = 0; i < 5000; ++i) {
            const std::string line = "line " + std::to_string(i) + std::string(20, '.');
            Trace(line.c_str());
            expected.push_back(line);
        }
        EXPECT_EQ(capture.Lines(), expected);
    }
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "the reader got a line";
    ::close(reader);
}

// Standard error that its reader does not empty: lines that cannot be written
// at once are dropped, and the next line written says how many.
TEST_F(TraceMirrorTarget, LinesThatCannotBeWrittenAtOnceAreDroppedAndCounted)
{
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // Fill it, then make the end blocking again, as a real standard error is.
    ::fcntl(pipe[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'f');
    size_t filled = 0;
    for (ssize_t n; (n = ::write(pipe[1], filler.data(), filler.size())) > 0;) filled += static_cast<size_t>(n);
    ::fcntl(pipe[1], F_SETFL, 0);
    const int saved = ::dup(2);
    ::dup2(pipe[1], 2);
    TraceCapture capture;
    ::setenv(kTraceMirrorVariable, "stderr", 1);
    Trace("dropped one");
    Trace("dropped two");
    std::string drained(filled, '\0');
    size_t got = 0;
    while (got < filled) {
        const ssize_t n = ::read(pipe[0], &drained[got], filled - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    Trace("written");
    Trace("written too");
    ::dup2(saved, 2);
    ::close(saved);
    ::close(pipe[1]);
    std::string after;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) after.append(buffer, static_cast<size_t>(n));
    ::close(pipe[0]);
    EXPECT_EQ(got, filled);
    EXPECT_EQ(after, "KORVO_TRACE_FILE: 2 lines dropped\nwritten\nwritten too\n");
    EXPECT_EQ(capture.Lines(), (Lines{"dropped one", "dropped two", "written", "written too"}));
}

// A new file is the user's alone, whatever the umask lets through; a file
// that exists keeps its mode.
TEST_F(TraceMirrorTarget, NewFilesAreMadeForTheUserAlone)
{
    const mode_t umask = ::umask(0);
    const std::string made = m_dir + "/new.txt";
    const std::string kept = m_dir + "/kept.txt";
    ::close(::open(kept.c_str(), O_WRONLY | O_CREAT, 0644));
    for (const std::string& path : {made, kept}) {
        ::setenv(kTraceMirrorVariable, path.c_str(), 1);
        Trace("a line");
    }
    ::umask(umask);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, 7);
}

}  // namespace
