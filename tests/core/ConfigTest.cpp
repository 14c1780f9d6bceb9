/*
 * Checks how an application object loads, reads, changes and saves an ini file, by comparing what
 * its calls return with what the disk then holds. The Config fixture supplies a temporary
 * directory, one application and a log capture, and open() points that application at a file and
 * loads it. Where a test prepares file content by hand, it writes the file first and then loads it
 * with a second application, because the first has already read its configuration. Several tests
 * depend on when a change reaches the disk, since an integer write can postpone the save. The last
 * test touches no file and checks the argument list built for a restart.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <wx/fileconf.h>
#include <wx/wfstream.h>

#include "tests/support/TempDir.h"
#include "tests/support/TestApplication.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
mode_t fileMode(const std::string& path)
{
    struct stat st {};
    // The value -1 has all bits set, which a masked mode cannot equal, so a failed stat makes a
    // comparison with 0600 fail.
    if (::stat(path.c_str(), &st) != 0)
        return static_cast<mode_t>(-1);
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular
    // file's 0100600 becomes 0600.
    return st.st_mode & 07777;
}

// A file that cannot be opened gives an empty string, so checks that some text is present fail
// without a separate test for the open.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole content. The stream is a temporary, closed at the end of the statement, so
// the text is in the file before the next line loads it.
void spit(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

class Config : public WxLoopTest {
protected:
    // Called by the tests themselves, so that they can change the umask or choose another path
    // before the load. configPath must be set first, because loading uses it.
    void open(const std::string& name = "c.ini")
    {
        path = tmp.path(name);
        app.configPath = path;
        app.initializeAndLoadConfig();
    }
    // Members are destroyed in reverse order, so the directory outlives the application that saves
    // into it.
    TempDir tmp;
    TestApplication app;
    std::string path;
    // Constructed before the test body runs, so messages logged while open() loads the file are
    // captured too.
    LogCapture log;
};
}

// Saved device passwords live in this file: owner only, whatever the umask, also when the
// file was there before with wider rights.
TEST_F(Config, FileIsOwnerOnlyEvenWithUmaskZero)
{
    // With umask 0 the system removes no rights from a new file, so the 0600 expected below must
    // come from the save itself. The umask belongs to the whole process and is put back later.
    mode_t old = ::umask(0);
    open();
    EXPECT_TRUE(app.configWriteString("/General/Language", "DE-DE"));
    EXPECT_EQ(fileMode(path), 0600u);

    // The second case starts from an existing 0666 file: saving one unrelated setting must narrow
    // its mode and still keep the language already stored.
    std::string other = tmp.path("old.ini");
    spit(other, "[General]\nLanguage=FR-FR\n");
    ::chmod(other.c_str(), 0666);
    TestApplication second;
    second.configPath = other;
    second.initializeAndLoadConfig();
    EXPECT_TRUE(second.configWriteBool("/General/AutoFind", false));
    ::umask(old);
    EXPECT_EQ(fileMode(other), 0600u);
    EXPECT_EQ(second.configReadString("/General/Language", ""), "FR-FR");
}

TEST_F(Config, MissingFileIsCreatedOnlyByAFlushingWrite)
{
    // The test creates no "sub" directory, so the path has to be resolved from its text alone.
    open("sub/../c.ini");
    EXPECT_EQ(app.getConfigPath(), tmp.path("c.ini"));  // "." and ".." resolved
    EXPECT_TRUE(log.contains("Using config at " + tmp.path("c.ini")));
    EXPECT_EQ(app.configReadString("/General/Language", "EN-US"), "EN-US");
    // With false the value stays in memory and no file appears. The next write passes true and
    // saves everything pending, which is why MainFrameX is expected in the file as well.
    EXPECT_TRUE(app.configWriteInt("/General/MainFrameX", 10, false));
    EXPECT_FALSE(wxFileExists(tmp.path("c.ini")));
    EXPECT_TRUE(app.configWriteInt("/General/MainFrameY", 20, true));
    ASSERT_TRUE(wxFileExists(tmp.path("c.ini")));
    EXPECT_NE(slurp(tmp.path("c.ini")).find("MainFrameX=10"), std::string::npos);
}

TEST_F(Config, ReadsFollowTheirDefaultsAndOutRules)
{
    open();
    // 4294967297 is 2^32 + 1 and -4294967295 is -2^32 + 1, so both have 1 in their low 32 bits.
    // Read as a long, the first comes back whole.
    spit(path, "[General]\nBig=4294967297\nNeg=-4294967295\nName=x\nPath=$HOME/x\nFlag=1\n");
    TestApplication fresh;
    fresh.configPath = path;
    fresh.initializeAndLoadConfig();

    // Values beyond the int range keep their low 32 bits.
    EXPECT_EQ(fresh.configReadInt("/General/Big", 7), 1);
    EXPECT_EQ(fresh.configReadInt("/General/Neg", 7), 1);
    EXPECT_EQ(fresh.configReadInt("/General/Missing", 7), 7);
    EXPECT_EQ(fresh.configReadLong("/General/Big", 0), 4294967297L);

    // Without a default, a miss leaves the output as it was. With one, the output receives it but
    // the result is still false, so a caller can tell a default from a stored value.
    wxString out = "unchanged";
    EXPECT_FALSE(fresh.configReadString("/General/Missing", out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(fresh.configReadString("/General/Name", out));
    EXPECT_EQ(out, "x");
    EXPECT_FALSE(fresh.configReadString("/General/Missing", out, "def"));
    EXPECT_EQ(out, "def");
    long value = 0;
    EXPECT_FALSE(fresh.configReadLong("/General/Missing", value, 42));
    EXPECT_EQ(value, 42);

    // Values are data: "$HOME" is not expanded.
    EXPECT_EQ(fresh.configReadString("/General/Path", ""), "$HOME/x");
    EXPECT_TRUE(fresh.configReadBool("/General/Flag"));
    EXPECT_FALSE(fresh.configReadBool("/General/Missing"));
    EXPECT_TRUE(fresh.configReadBool("/General/Missing", true));

    // Reading never adds a key to the file.
    fresh.configWriteString("/General/Name", "y");
    // The write above saved the file after all the missed reads, so a key recorded by one of them
    // would show up here.
    std::string text = slurp(path);
    EXPECT_EQ(text.find("Missing"), std::string::npos);
    EXPECT_NE(text.find("Path=$HOME/x"), std::string::npos);
}

// Reads and writes from many threads at once (runs under ThreadSanitizer): every value
// written is there afterwards and the file still parses.
TEST_F(Config, ConcurrentReadsAndWritesFromEightThreads)
{
    open();
    constexpr int kThreads = 8, kEach = 150;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // are running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread has its own group, and the suffixes "i" and "b" separate the value
                // kinds, so a plain key is overwritten only by later strings of the same thread.
                wxString key = wxString::Format("/T%d/K%d", t, i % 10);
                switch (i % 3) {
                case 0: app.configWriteString(key, wxString::Format("v%d", i)); break;
                case 1: app.configWriteInt(key + "i", i, i % 2 == 0); break;
                default: app.configWriteBool(key + "b", i % 2 == 0); break;
                }
                // All threads compete for this one key. A read may see any thread's value or the
                // default, but nothing that starts differently.
                wxString shared = app.configReadString("/Shared/Key", "none");
                if (shared != "none" && !shared.StartsWith("s"))
                    ++bad;
                app.configWriteString("/Shared/Key", wxString::Format("s%d-%d", t, i));
                (void)app.configReadInt(key + "i", 0);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad, 0);
    ASSERT_TRUE(app.flushConfig());

    wxFileInputStream in(path);
    ASSERT_TRUE(in.IsOk());
    wxFileConfig reread(in);
    for (int t = 0; t < kThreads; ++t) {
        // Finds the last round that wrote a string: 149 and 148 leave remainders 2 and 1, so it
        // stops at 147. That round wrote "v147" to K7, and no later round touches that key.
        int last = kEach - 1;
        while (last % 3 != 0)
            --last;
        wxString key = wxString::Format("/T%d/K%d", t, last % 10);
        EXPECT_EQ(reread.Read(key, ""), wxString::Format("v%d", last)) << key;
    }
    EXPECT_TRUE(reread.Read("/Shared/Key", "").StartsWith("s"));
}

TEST_F(Config, UnreadableFileGivesDefaultsAndAnError)
{
    // A directory cannot be read as a file even by root, whom missing permission bits would not
    // stop.
    std::string dirPath = tmp.path("adir");
    ASSERT_EQ(::mkdir(dirPath.c_str(), 0700), 0);
    app.configPath = dirPath;
    app.initializeAndLoadConfig();
    EXPECT_TRUE(log.contains("is a directory, using defaults"));
    EXPECT_EQ(app.configReadString("/General/Language", "EN-US"), "EN-US");
    EXPECT_EQ(app.configReadInt("/General/X", 3), 3);
}

// A save that cannot reach the disk is reported to the caller and logged; the next start
// removes what an interrupted save left behind, and nothing else.
TEST_F(Config, FailedSaveIsReportedAndLeftoverTemporariesAreRemoved)
{
    const std::string dir = tmp.path("sub");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    path = dir + "/c.ini";
    app.configPath = path;
    app.initializeAndLoadConfig();
    EXPECT_TRUE(app.configWriteString("/General/Language", "DE-DE"));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // rmdir succeeds only on an empty directory, so this also shows that the successful save left
    // no temporary file behind.
    ASSERT_EQ(::rmdir(dir.c_str()), 0);  // gone: the save has nowhere to go
    EXPECT_FALSE(app.configWriteString("/General/Language", "FR-FR"));
    EXPECT_FALSE(app.configWriteInt("/General/X", 4, true));
    EXPECT_FALSE(app.configWriteBool("/General/B", true));
    EXPECT_TRUE(log.contains("Configuration file " + path + " could not be written"));

    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // Only the first name is the configuration name plus six letters or digits. The others have a
    // five-character ending, no ending or another base name, and must survive the start.
    for (const char* name : {"c.iniAb12cD", "c.ini.keep", "c.iniAb12c", "c.ini", "d.iniAb12cD"})
        spit(dir + "/" + name, "x");
    TestApplication again;
    again.configPath = path;
    again.initializeAndLoadConfig();
    EXPECT_NE(::access((dir + "/c.iniAb12cD").c_str(), F_OK), 0);
    for (const char* name : {"c.ini.keep", "c.iniAb12c", "c.ini", "d.iniAb12cD"})
        EXPECT_EQ(::access((dir + "/" + name).c_str(), F_OK), 0) << name;
}

TEST_F(Config, LogPathReportsTheOption)
{
    app.logOption = "OSEventLog";
    EXPECT_EQ(app.getLogPath(), "OSEventLog");
    EXPECT_FALSE(app.hasCmdLineArg("-n"));
}

// A desktop log-out ends the process at once, but settings written without a flush are
// saved first.
TEST(SessionEnd, FlushesUnsavedSettingsThenExits)
{
    TempDir tmp;
    std::string path = tmp.path("c.ini");
    // The block runs in a child process, so its exit does not end the test run. The parent then
    // reads the file the child saved.
    EXPECT_EXIT(
        {
            TestApplication app;
            app.configPath = path;
            app.initializeAndLoadConfig();
            app.configWriteInt("/General/MainFrameX", 7, false);
            app.handleSessionEnd();
        },
        testing::ExitedWithCode(0), "");
    EXPECT_NE(slurp(path).find("MainFrameX=7"), std::string::npos);
}

TEST_F(Config, EntryNamesListOneGroupAndCreateNoMissingOne)
{
    open();
    std::vector<wxString> names;
    // A missing group counts as success with an empty list, not as a failure.
    ASSERT_TRUE(app.configEntryNames("/AutoShare", names));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(app.configWriteString("/General/Language", "DE-DE"));
    app.flushConfig();
    // Looking at a group that does not exist leaves no empty section in the file.
    std::ifstream before(path);
    std::string text((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("AutoShare"), std::string::npos);

    // Dots belong to the key name, while a further slash starts a subgroup, so neither "Sub" nor
    // "Deeper" may appear in the list.
    EXPECT_TRUE(app.configWriteString("/AutoShare/S1.5734.2385.5", "1"));
    EXPECT_TRUE(app.configWriteString("/AutoShare/S1", "0"));
    EXPECT_TRUE(app.configWriteString("/AutoShare/Sub/Deeper", "1"));
    ASSERT_TRUE(app.configEntryNames("/AutoShare", names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<wxString>{"S1", "S1.5734.2385.5"}));
    // The current path is left as it was: later relative-free reads still work.
    EXPECT_EQ(app.configReadString("/General/Language", "EN-US"), "DE-DE");
}

// Hand-written files say "true"/"false": they must mean on/off, not silently the default.
TEST_F(Config, BooleansAcceptWordsAndNumbers)
{
    open();
    spit(path, "[B]\nt1=true\nt2=TRUE\nt3= True \nt4=1\nt5=7\nf1=false\nf2=False\nf3=0\nbad=maybe\nempty=\n");
    TestApplication fresh;
    fresh.configPath = path;
    fresh.initializeAndLoadConfig();
    // The default passed is the opposite of the expected value, so a word that was not understood
    // would fail here. The undecidable values below are tried with both defaults for the same
    // reason.
    for (const char* key : {"t1", "t2", "t3", "t4", "t5"})
        EXPECT_TRUE(fresh.configReadBool(wxString("/B/") + key, false)) << key;
    for (const char* key : {"f1", "f2", "f3"})
        EXPECT_FALSE(fresh.configReadBool(wxString("/B/") + key, true)) << key;
    for (bool def : {false, true}) {
        EXPECT_EQ(fresh.configReadBool("/B/bad", def), def);
        EXPECT_EQ(fresh.configReadBool("/B/empty", def), def);
        EXPECT_EQ(fresh.configReadBool("/B/missing", def), def);
    }
}

// A restart after Save in the settings keeps the configuration and log files the client
// was started with; the language is left to the saved settings.
TEST(RestartArguments, KeepTheConfigurationAndLogFiles)
{
    using Args = std::vector<std::string>;
    EXPECT_EQ(LocalApplication::restartArguments("qxui", "/home/u/my.ini", ""), (Args {"qxui", "-c", "/home/u/my.ini"}));
    EXPECT_EQ(LocalApplication::restartArguments("qxui", "/home/u/my.ini", "/var/log/qx.log"),
              (Args {"qxui", "-c", "/home/u/my.ini", "-l", "/var/log/qx.log"}));
    // An empty configuration path adds no "-c", and "OSEventLog" adds no "-l", unlike the log file
    // path above.
    EXPECT_EQ(LocalApplication::restartArguments("qxui", "", "OSEventLog"), (Args {"qxui"}));
    // A path with a space stays one argument, without quotes.
    EXPECT_EQ(LocalApplication::restartArguments("/usr/bin/qxui", "/tmp/a b.ini", ""),
              (Args {"/usr/bin/qxui", "-c", "/tmp/a b.ini"}));
}
