// Where the probe library is looked for: full paths in a fixed order, never
// the current directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "automation/errors.h"
#include "probe/jlink_pipe.h"
#include "probe/library_loader.h"
#include "probe_session.h"

namespace {

using Lines = std::vector<std::string>;

// One row of the table. The places are filled by position: file name, named file, program's
// folder, module's folder, vendor folders, search path. That is also the order in which the
// candidates are expected.
struct CandidateCase {
    const char* what;
    PathStyle style;
    ProbeLibraryPlaces places;
    Lines expected;
};

TEST(ProbeLibraryCandidates, FullPathsInOrderWithoutRelativeOnesOrRepeats)
{
    // The search path splits at ';' in the Windows style and at ':' in the POSIX style. A folder
    // that already ends in a separator gets no second one, so "C:\korvo\" gives
    // "C:\korvo\JLinkARM.dll". Empty entries, such as the second vendor folder in the first row,
    // give no candidate. In the Windows rows '/' comes out as '\'.
    const CandidateCase cases[] = {
        {"every place, in order",
         PathStyle::kWindows,
         {"JLinkARM.dll",
          "D:\\pinned\\JLinkARM.dll",
          "C:\\host",
          "C:\\korvo\\",
          {"C:\\SEGGER\\JLink", ""},
          "C:\\Windows\\system32;E:\\tools"},
         {"D:\\pinned\\JLinkARM.dll", "C:\\host\\JLinkARM.dll", "C:\\korvo\\JLinkARM.dll",
          "C:\\SEGGER\\JLink\\JLinkARM.dll", "C:\\Windows\\system32\\JLinkARM.dll", "E:\\tools\\JLinkARM.dll"}},
        {"relative and drive-relative entries are skipped",
         PathStyle::kWindows,
         {"JLinkARM.dll", "JLinkARM.dll", ".", "C:lib", {"\\SEGGER\\JLink"}, ".;;bin;C:tools;\\tools;..\\x;F:\\ok"},
         {"F:\\ok\\JLinkARM.dll"}},
        {"quoted, UNC and forward-slash folders",
         PathStyle::kWindows,
         {"JLinkARM.dll", "C:/pinned/JLinkARM.dll", "\\\\server\\share", "", {}, "\"C:\\Program Files\\x\";G:/y/"},
         {"C:\\pinned\\JLinkARM.dll", "\\\\server\\share\\JLinkARM.dll", "C:\\Program Files\\x\\JLinkARM.dll",
          "G:\\y\\JLinkARM.dll"}},
        {"a folder given twice is tried once, whatever its case",
         PathStyle::kWindows,
         {"JLinkARM.dll", "", "C:\\Host", "c:\\host\\", {}, "C:\\HOST;C:\\other"},
         {"C:\\Host\\JLinkARM.dll", "C:\\other\\JLinkARM.dll"}},
        {"nothing absolute: nothing to try, not even the bare name",
         PathStyle::kWindows,
         {"JLinkARM.dll", "", "", "", {}, ""},
         {}},
        {"native order",
         PathStyle::kPosix,
         {"libJLinkARM.so", "/pinned/libJLinkARM.so", "/usr/bin", "/usr/lib/", {"/opt/SEGGER/JLink"}, "/a:/b/"},
         {"/pinned/libJLinkARM.so", "/usr/bin/libJLinkARM.so", "/usr/lib/libJLinkARM.so",
          "/opt/SEGGER/JLink/libJLinkARM.so", "/a/libJLinkARM.so", "/b/libJLinkARM.so"}},
        {"natively an empty entry, '.' and names are relative",
         PathStyle::kPosix,
         {"libJLinkARM.so", "libJLinkARM.so", "bin", "", {"C:\\SEGGER"}, "::.:./lib:lib:/ok:/ok"},
         {"/ok/libJLinkARM.so"}},
    };
    for (const CandidateCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Whole lists are compared, so a wrong order, a repeat or an extra relative entry fails
        // the row just as a missing path does.
        EXPECT_EQ(ProbeLibraryCandidates(c.places, c.style), c.expected);
    }
}

TEST(ProbeLibraryCandidates, AbsolutePaths)
{
    // A drive letter counts only with a separator after it: "C:x" depends on that drive's current
    // directory and "\x" on the current drive, so both are relative. Either slash is accepted,
    // also in the double one that starts a UNC path.
    const std::pair<const char*, bool> windows[] = {
        {"C:\\x", true},
        {"c:/x", true},
        {"\\\\server\\share", true},
        {"//server/share", true},
        {"\\\\?\\C:\\x", true},
        {"C:x", false},
        {"C:", false},
        {"\\x", false},
        {"x\\y", false},
        {".", false},
        {"", false},
    };
    for (const auto& c : windows) EXPECT_EQ(IsAbsolutePath(c.first, PathStyle::kWindows), c.second) << c.first;
    // Here only a leading '/' makes a path absolute. "C:\x" is an ordinary relative name, which is
    // why the vendor folder "C:\SEGGER" is dropped in the native table above.
    const std::pair<const char*, bool> posix[] = {{"/x", true},   {"/", true}, {"x/y", false},
                                                  {"./x", false}, {"", false}, {"C:\\x", false}};
    for (const auto& c : posix) EXPECT_EQ(IsAbsolutePath(c.first, PathStyle::kPosix), c.second) << c.first;
}

// Copies of the substitute and of a library that binding refuses, planted
// in folders of a scratch tree; the places say where to look.
class LibrarySearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char root[] = "/tmp/probe-search-XXXXXX";
        ASSERT_NE(::mkdtemp(root), nullptr);
        m_root = root;
    }
    // Leaves the scratch tree before deleting it, so that the next test doesn't start in a
    // directory that is gone. m_cwd is set only if the test called EnterFolder.
    void TearDown() override
    {
        if (m_cwd) {
            EXPECT_EQ(::chdir(m_cwd->c_str()), 0);
        }
        std::system(("rm -rf " + m_root).c_str());
    }

    enum class Kind { kSubstitute, kRefused, kNotALibrary };

    // Returns the full path of the planted file.
    std::string Plant(const std::string& folder, Kind kind)
    {
        // Folder creates the directory, so a test can plant into a folder it hasn't made before.
        const std::string dir = Folder(folder);
        const std::string file = dir + "/libJLinkARM.so";
        if (kind == Kind::kNotALibrary) {
            std::ofstream(file) << "not a library\n";
        } else {
            std::ifstream in(kind == Kind::kSubstitute ? PROBE_SUBSTITUTE_LIBRARY : PROBE_PARTIAL_LIBRARY,
                             std::ios::binary);
            std::ofstream(file, std::ios::binary) << in.rdbuf();
        }
        return file;
    }
    // Returns the full path and creates the folder if needed. The result of mkdir is ignored
    // because the tests ask for the same folder repeatedly. Only the last level is created, so
    // m_root itself must exist.
    std::string Folder(const std::string& folder)
    {
        const std::string dir = m_root + "/" + folder;
        ::mkdir(dir.c_str(), 0755);
        return dir;
    }
    // Remembers the old directory before changing it, for TearDown to restore. A second call in
    // one test would overwrite it with the first folder entered.
    void EnterFolder(const std::string& folder)
    {
        char here[4096];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        m_cwd = here;
        ASSERT_EQ(::chdir(Folder(folder).c_str()), 0);
    }

    // An absolute path, so Folder and Plant keep working after EnterFolder has changed the current
    // directory.
    std::string m_root;
    std::optional<std::string> m_cwd;
};

const std::string kLoaded = "TRACE JLinkARM.dll loaded from ";
// The line the substitute logs for one listing that finds one probe. It follows the loaded line
// when the library was bound by that call.
const Lines kListed = {"JLINKARM_EMU_GetList hostIfs=1 max=50 -> 1"};

TEST_F(LibrarySearch, TheFirstPlaceHoldingTheLibraryWins)
{
    struct Case {
        const char* what;
        const char* winner;    // folder of the substitute
        const char* shadowed;  // a later folder, holding a library that binding would refuse
    };
    // Each row pits two neighbouring places against each other, so the five rows together fix the
    // whole order.
    const Case cases[] = {
        {"the named file before the program's folder", "named", "program"},
        {"the program's folder before the module's", "program", "module"},
        {"the module's folder before the vendor's", "module", "vendor"},
        {"the vendor's folder before the search path", "vendor", "path1"},
        {"the search path in its order", "path1", "path2"},
    };
    const std::string root = m_root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each row a tree of its own inside the scratch root, for example
        // <root>/program/program for the second row. Libraries planted for earlier rows would
        // otherwise still lie in the shared folders and could win.
        m_root = Folder(c.winner);
        const std::string winner = Plant(c.winner, Kind::kSubstitute);
        Plant(c.shadowed, Kind::kRefused);
        // The named file is given only in the first row. In the others it is empty, and the search
        // starts with the program's folder.
        CGivenProbeLibraryPlaces system({"",
                                         std::string(c.winner) == "named" ? winner : "",
                                         Folder("program"),
                                         Folder("module"),
                                         {Folder("vendor")},
                                         Folder("path1") + ":" + Folder("path2")});
        ScopedProbeLibrarySystem scope(system);
        ProbeSession session("[probe 7]");
        // Declared last and therefore destroyed first, while the session and the scoped library
        // system still exist.
        CJlinkPipe pipe;
        EXPECT_EQ(pipe.GetEmulatorList(), 0);
        EXPECT_EQ(g_jlinkCount, 1u);
        EXPECT_EQ(session.Log(), Concat({{kLoaded + winner}, kListed}));
        // The next row builds its tree from the original root, and TearDown deletes whatever
        // m_root names, so the full root has to be back by then.
        m_root = root;
    }
}

// A file that is there but does not load is passed over.
TEST_F(LibrarySearch, AFileThatDoesNotLoadIsPassedOver)
{
    const std::string junk = Plant("program", Kind::kNotALibrary);
    const std::string library = Plant("path1", Kind::kSubstitute);
    // The program's folder comes before the search path, so the text file is met first and the
    // working copy only afterwards.
    CGivenProbeLibraryPlaces system({"", "", Folder("program"), "", {}, Folder("path1")});
    ScopedProbeLibrarySystem scope(system);
    ProbeSession session("[probe 7]");
    CJlinkPipe pipe;
    EXPECT_EQ(pipe.GetEmulatorList(), 0);
    EXPECT_EQ(session.Log(),
              Concat({{"TRACE JLinkARM.dll cannot be loaded from " + junk, kLoaded + library}, kListed}));
}

// The current directory holds a library; every relative way to it is refused.
TEST_F(LibrarySearch, TheCurrentDirectoryIsNeverSearched)
{
    Plant("current", Kind::kSubstitute);
    EnterFolder("current");
    // Every place that is filled holds a relative entry, and several of them would reach the
    // planted copy from this directory. Accepting any of those would load it and change the
    // result.
    CGivenProbeLibraryPlaces system({"", "libJLinkARM.so", "", ".", {"current"}, ".::current:./"});
    ScopedProbeLibrarySystem scope(system);
    ProbeSession session("[probe 7]");
    // Starts from a wrong count, so the 0 expected below shows that a failed listing resets it.
    g_jlinkCount = 5;
    CJlinkPipe pipe;
    EXPECT_EQ(pipe.GetEmulatorList(), kStatusNotOpen);
    EXPECT_EQ(g_jlinkCount, 0u);
    EXPECT_FALSE(pipe.IsBound());
    // Only the named file is reported as not being a full path. The relative folders and search
    // path entries are dropped without a trace.
    EXPECT_EQ(session.Log(),
              (Lines{"TRACE KORVO_JLINK_LIBRARY is not a full path: libJLinkARM.so", "TRACE JLinkARM.dll not found"}));
}

// The platform's own places: the variable and LD_LIBRARY_PATH as the
// process has them.
class ScopedVariable {
public:
    // A null value removes the variable for the scope, which differs from setting it to an empty
    // string. The name is kept as a pointer and must outlive the object.
    ScopedVariable(const char* name, const char* value) : m_name(name)
    {
        // Copied into a string, because the text getenv returns may not survive the setenv or
        // unsetenv that follows.
        if (const char* old = std::getenv(name)) m_old = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Puts back the earlier value, or removes the variable if there was none, so an unset variable
    // doesn't come back as an empty one.
    ~ScopedVariable()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST_F(LibrarySearch, ThePlatformReadsTheVariableAndTheLibraryPath)
{
    const std::string named = Plant("named", Kind::kSubstitute);
    const std::string onPath = Plant("path1", Kind::kSubstitute);
    // A working copy in the current directory makes the last row meaningful: "libJLinkARM.so" and
    // the empty path entry would both reach it if relative paths were followed.
    Plant("current", Kind::kSubstitute);
    EnterFolder("current");
    struct Case {
        const char* what;
        const char* variable;
        std::string libraryPath;
        Lines log;
    };
    const Case cases[] = {
        {"the variable names the file", named.c_str(), Folder("path1"), Concat({{kLoaded + named}, kListed})},
        {"else the library path", nullptr, Folder("path1"), Concat({{kLoaded + onPath}, kListed})},
        {"a relative variable and relative path entries reach nothing",
         "libJLinkARM.so",
         ".::current",
         {"TRACE KORVO_JLINK_LIBRARY is not a full path: libJLinkARM.so", "TRACE JLinkARM.dll not found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both variables are in place before the pipe lists anything, and they are restored after
        // the pipe and the session are gone.
        ScopedVariable variable(kProbeLibraryVariable, c.variable);
        ScopedVariable path("LD_LIBRARY_PATH", c.libraryPath.c_str());
        ProbeSession session("[probe 7]");
        CJlinkPipe pipe;
        pipe.GetEmulatorList();
        EXPECT_EQ(session.Log(), c.log);
    }
}

// Natively the loader's own places only: never the program's folder or that
// of the code, where a copy beside a downloaded tool would be taken.
TEST_F(LibrarySearch, NativelyTheVariableTheVendorsFolderAndTheLibraryPathOnly)
{
    // Nothing is planted in this test. The candidates are only built as text, so the files need
    // not exist.
    const std::string named = Folder("named") + "/libJLinkARM.so";
    const std::string vendor = "/opt/SEGGER/JLink/libJLinkARM.so";
    const std::string onPath = Folder("path1") + "/libJLinkARM.so";
    struct Case {
        const char* what;
        const char* variable;
        Lines candidates;
    };
    const Case cases[] = {
        {"with the variable", named.c_str(), {named, vendor, onPath}},
        {"without it", nullptr, {vendor, onPath}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedVariable variable(kProbeLibraryVariable, c.variable);
        // The relative entry after the colon must not appear among the candidates.
        ScopedVariable path("LD_LIBRARY_PATH", (Folder("path1") + ":relative").c_str());
        // The library is asked for by its Windows name, yet the expected paths end in
        // libJLinkARM.so: the platform supplies the native file name.
        EXPECT_EQ(ProbeLibraryCandidates(PlatformProbeLibrarySystem().Places("JLinkARM.dll"), PathStyle::kPosix),
                  c.candidates);
    }
}

}  // namespace
