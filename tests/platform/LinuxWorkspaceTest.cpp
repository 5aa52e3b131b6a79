/*
 * Checks the workspace against desktop entries, programs and processes that the tests create in
 * temporary folders. Small helpers write entries and executables, change environment variables for
 * one scope, and keep child processes that are killed and reaped at its end. The tests go from
 * finding an application's folder and the data folders, through starting a program, to matching
 * running processes with entries. Variables must be set before the code that reads them runs, and
 * a child must have reached its program before the workspace looks at processes.
 */
#include "platform/LinuxWorkspace.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// Sets environment variables for one scope (unset when the value is nullopt) and restores them.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            // The old value is copied into a string before the variable changes, as setenv may
            // invalidate the pointer from getenv. A variable that was not set is saved as nullopt,
            // so the destructor unsets it again.
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) set(name, value);
    }

private:
    // An empty string and nullopt differ here: the first leaves the variable set but empty, the
    // second removes it. The data folder cases need both.
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// `extra` goes in before the Exec line and must bring its own line ends, as "Hidden=true\n" does.
void writeEntry(const fs::path& file, const std::string& exec, const std::string& extra = "") {
    writeFile(file, "[Desktop Entry]\nType=Application\nName=Some App\n" + extra + "Exec=" + exec + "\n");
}

void makeExecutable(const fs::path& file) {
    writeFile(file, "#!/bin/sh\n");
    fs::permissions(file, fs::perms::owner_all);
}

// A child process running `program` (any arguments), ended and reaped at the end of the scope;
// with `display`, on that display, and with `user`, as that user.
class Child {
public:
    // The parent returns once the child has left our program, and a failed fork leaves pid_ at -1,
    // which the tests check for. The child changes its display and user before execv, which passes
    // the changed environment on. It leaves by _exit on failure, so that it does not run the test
    // program's own exit handlers. For a copy of sleep, "30" means it ends by itself after thirty
    // seconds.
    explicit Child(const fs::path& program, std::optional<std::string> display = std::nullopt,
                   std::optional<uid_t> user = std::nullopt) {
        const std::string path = program.string();
        pid_ = fork();
        if (pid_ > 0) waitForExec();
        if (pid_ != 0) return;
        if (display) setenv("DISPLAY", display->c_str(), 1);
        if (user && setuid(*user) != 0) _exit(127);
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
        execv(path.c_str(), argv);
        _exit(127);
    }
    ~Child() { stop(); }
    // Two owners would kill and reap the same process. With copying deleted there is no move
    // either, so an optional Child has to be built in place.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void stop() {
        // The guard matters: kill with 0 or -1 would signal a whole process group or every process
        // we may signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // Reaping removes the process from /proc, where a zombie would still be listed. Clearing
        // pid_ afterwards keeps the destructor from signalling a number that may have been reused.
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    pid_t pid() const { return pid_; }

private:
    // Until it execs, the child runs our program, and the workspace would not count it.
    void waitForExec() const {
        const auto self = fs::read_symlink("/proc/self/exe");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            const auto program = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
            // An unreadable link also ends the wait, for instance when the child has already
            // exited.
            if (error || program != self) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    pid_t pid_ = 0;
};

// Keeps the order of the list, so comparing the result checks the order too.
std::vector<std::int32_t> pidsOf(const std::vector<RunningApplication>& running) {
    std::vector<std::int32_t> pids;
    for (const auto& application : running) pids.push_back(application.pid);
    return pids;
}

TEST(LinuxWorkspaceTest, ApplicationIsTheFolderOfTheProgramOfTheFirstEntryFound) {
    TempDir root;
    const auto home = root / "home-data";
    const auto system = root / "system-data";
    const auto bin = root / "bin";
    makeExecutable(bin / "chatter");
    makeExecutable(root / "Chat Apps/Chat.app/Chat");
    makeExecutable(root / "Other.app/other");
    // Quoted because the path holds a space. The same id is also in the system folder with another
    // program; the home folder is listed first and must win.
    writeEntry(home / "applications/net.example.Chat.desktop", "\"" + (root / "Chat Apps/Chat.app/Chat").string() + "\" %U");
    writeEntry(system / "applications/net.example.Chat.desktop", (root / "Other.app/other").string());
    writeEntry(system / "applications/net.example.Bare.desktop", "chatter --new-window");
    writeEntry(system / "applications/net.example.Lost.desktop", "no-such-program-anywhere");
    writeEntry(system / "applications/vendor/net.example.Nested.desktop", (root / "Other.app/other").string());
    // A hidden entry in the earlier folder must hide the usable one of the same id in the system
    // folder, so the lookup finds nothing.
    writeEntry(home / "applications/net.example.Gone.desktop", "ignored", "Hidden=true\n");
    writeEntry(system / "applications/net.example.Gone.desktop", (root / "Other.app/other").string());
    // The file holds two backslashes before the dollar sign. The entry's string escapes reduce
    // them to one, and the quoting rules of Exec then turn backslash and dollar into a plain
    // dollar, which gives the program $Chat.
    writeEntry(system / "applications/net.example.Escaped.desktop",
               "\"" + (root / "Chat Apps").string() + "/Chat.app/\\\\$Chat\" --flag");
    makeExecutable(root / "Chat Apps/Chat.app/$Chat");
    // In Exec a doubled percent sign stands for one, so the folder is 100%.app.
    writeEntry(system / "applications/net.example.Percent.desktop", "\"" + (root / "100%%.app").string() + "/Chat\" %U");
    makeExecutable(root / "100%.app/Chat");
    // With PATH reduced to this folder, "chatter" resolves to it and the lost program cannot be
    // found on the host.
    ScopedEnvironment path({{"PATH", bin.string()}});
    const LinuxWorkspace workspace({home, system});

    // A subfolder becomes part of the id, joined by a dash: vendor/net.example.Nested is found as
    // vendor-net.example.Nested.
    const std::map<std::string, std::optional<fs::path>> cases = {
        {"net.example.Chat", root / "Chat Apps/Chat.app"},
        {"net.example.Bare", bin},
        {"vendor-net.example.Nested", root / "Other.app"},
        {"net.example.Escaped", root / "Chat Apps/Chat.app"},
        {"net.example.Percent", root / "100%.app"},
        {"net.example.Lost", std::nullopt},
        {"net.example.Gone", std::nullopt},
        {"net.example.Missing", std::nullopt},
    };
    for (const auto& [id, location] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(workspace.applicationURL(id), location);
    }
}

TEST(LinuxWorkspaceTest, DataFoldersComeFromTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> dataHome;
        std::optional<std::string> dataDirs;
        std::vector<fs::path> folders;
    };
    // In the last row "data" is relative, so the default under HOME is used, while "a:/b::" loses
    // the relative item and the empty ones and keeps /b.
    const Case cases[] = {
        {"defaults", std::nullopt, std::nullopt, {"/h/.local/share", "/usr/local/share", "/usr/share"}},
        {"empty means unset", "", "", {"/h/.local/share", "/usr/local/share", "/usr/share"}},
        {"set", "/data", "/a:/b", {"/data", "/a", "/b"}},
        {"relative folders are ignored", "data", "a:/b::", {"/h/.local/share", "/b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment({{"HOME", "/h"}, {"XDG_DATA_HOME", c.dataHome}, {"XDG_DATA_DIRS", c.dataDirs}});
        EXPECT_EQ(LinuxWorkspace::defaultDataFolders(), c.folders);
    }
}

// The program records its arguments: the entry's field code must not reach it.
TEST(LinuxWorkspaceTest, OpenApplicationStartsTheEntrysProgramWithoutArguments) {
    TempDir root;
    const auto program = root / "Chat Apps/Chat.app/Chat";
    const auto record = root / "arguments";
    // The script writes to a temporary name and renames it, so the record appears only once it is
    // complete. It prints the argument count and the arguments: "0:" for none, where a passed
    // field code would give "1:%U".
    writeFile(program, "#!/bin/sh\necho \"$#:$*\" > \"" + record.string() + ".tmp\"\nmv \"" + record.string() +
                           ".tmp\" \"" + record.string() + "\"\n");
    fs::permissions(program, fs::perms::owner_all);
    writeEntry(root / "data/applications/net.example.Chat.desktop", "\"" + program.string() + "\" %U");
    const LinuxWorkspace workspace({root / "data"});

    EXPECT_FALSE(workspace.openApplication("net.example.Missing"));
    ASSERT_TRUE(workspace.openApplication("net.example.Chat"));
    // The program runs in its own process, so its record is awaited for up to ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(test::readFile(record), "0:\n");
}

// The application's program is a link to a copy of sleep, as an application folder's program may
// be a link to the real binary; a plain sleep beside it runs another program.
TEST(LinuxWorkspaceTest, RunningApplicationsAreTheProcessesOfTheEntrysProgramOldestFirst) {
    TempDir root;
    fs::create_directories(root / "bin");
    // A copy, so that its processes can be told from those of the system's own sleep.
    fs::copy_file("/bin/sleep", root / "bin/sleeper");
    fs::create_directories(root / "Sleeper.app");
    fs::create_symlink(root / "bin/sleeper", root / "Sleeper.app/Sleeper");
    writeEntry(root / "data/applications/net.example.Sleeper.desktop", (root / "Sleeper.app/Sleeper").string() + " %F");
    const LinuxWorkspace workspace({root / "data"});

    Child first(root / "Sleeper.app/Sleeper");
    // Start times count in clock ticks; the pause keeps the two apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Started by the real path, the first by the link; both run the same file and must both count.
    Child second(root / "bin/sleeper");
    Child other("/bin/sleep");
    ASSERT_GT(first.pid(), 0);
    ASSERT_GT(second.pid(), 0);
    ASSERT_GT(other.pid(), 0);

    EXPECT_EQ(pidsOf(workspace.runningApplications("net.example.Sleeper")),
              (std::vector<std::int32_t>{first.pid(), second.pid()}));
    EXPECT_TRUE(workspace.runningApplications("net.example.Missing").empty());

    const auto sleeper = workspace.runningApplication(second.pid());
    ASSERT_TRUE(sleeper);
    EXPECT_EQ(sleeper->pid, second.pid());
    EXPECT_EQ(sleeper->bundleIdentifier, "net.example.Sleeper");
    // A process that no entry describes is still reported, with an empty identifier.
    const auto unknown = workspace.runningApplication(other.pid());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->bundleIdentifier, "");

    // Kept beforehand, because stop() resets the child's pid to 0.
    const auto ended = first.pid();
    first.stop();
    EXPECT_FALSE(workspace.runningApplication(ended));
    EXPECT_EQ(pidsOf(workspace.runningApplications("net.example.Sleeper")), (std::vector<std::int32_t>{second.pid()}));
}

// An older WhatsApp of another desktop session must not be taken for ours.
TEST(LinuxWorkspaceTest, OnlyTheProcessesOfThisSessionAreRunningApplications) {
    TempDir root;
    fs::create_directories(root / "bin");
    fs::copy_file("/bin/sleep", root / "bin/sleeper");
    fs::permissions(root.path(), fs::perms::all);  // another user may run it too
    fs::permissions(root / "bin", fs::perms::all);
    writeEntry(root / "data/applications/net.example.Sleeper.desktop", (root / "bin/sleeper").string());
    const LinuxWorkspace workspace({root / "data"});

    const std::string ownDisplay = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    // Any display other than ours will do: the program opens none, so the name only has to differ
    // in its environment.
    Child otherDisplay(root / "bin/sleeper", ownDisplay == ":4711" ? ":4712" : ":4711");
    std::optional<Child> otherUser;
    // Only root can switch to another user; otherwise this part is left out. This child keeps our
    // display, so its user alone sets it apart.
    if (getuid() == 0) otherUser.emplace(root / "bin/sleeper", std::nullopt, 65534);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Started last, so a match that took the oldest process would pick one of the foreign ones.
    Child ours(root / "bin/sleeper");
    ASSERT_GT(otherDisplay.pid(), 0);
    ASSERT_GT(ours.pid(), 0);
    // Each child must have left fork() for its program before /proc names that program.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pidsOf(workspace.runningApplications("net.example.Sleeper")), (std::vector<std::int32_t>{ours.pid()}));
}

}  // namespace
}  // namespace quorvel::platform
