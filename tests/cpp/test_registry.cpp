// Tests of the shared-memory registry with real files, real POSIX segments and real processes:
// which segments a scan removes and which records it keeps, files it refuses, rewrites that
// fail, appenders racing a rewriting scan, and cleanup.
#include "shm_registry/registry.hpp"

#include "shm_registry/registry_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

namespace {

using namespace std::chrono_literals;
using zelvo::shm::AllocRecord;
using zelvo::shm::LockStep;
using zelvo::shm::LockWait;
using zelvo::shm::MemoryRegistry;
using zelvo::shm::ProcessSnapshot;
using zelvo::shm::record_line;
using zelvo::shm::RegistryError;
using zelvo::shm::scan_zombies;
using zelvo::shm::ScanOutcome;
using zelvo::shm::ScanReport;
using zelvo::shm::segment_os_name;
using zelvo::shm::Stream;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr auto kChildTimeout = kSanitized ? 180s : 60s;
constexpr std::string_view kNoCleanup = "[ZelvoCore] Registry GC: No cleanup needed. All records alive?";
constexpr std::string_view kSuccess = "[ZelvoCore] Cleanup SUCCESS. File rewritten.";

std::uint32_t self_pid() { return static_cast<std::uint32_t>(getpid()); }

std::string gc_line(int read, int kept, int dropped) {
    return "[ZelvoCore] Registry GC: " + std::to_string(read) + " lines read, " + std::to_string(kept) + " kept (" +
           std::to_string(dropped) + " dropped). Rewriting...";
}

std::string line_of(std::string name, std::uint32_t pid, std::string session = "s", std::uint64_t size = 8) {
    return record_line(AllocRecord{.name = std::move(name), .pid = pid, .session = std::move(session), .size = size});
}

std::vector<std::string> texts(const std::vector<zelvo::shm::ReportLine>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        EXPECT_EQ(line.stream, Stream::Stderr) << line.text;
        out.push_back(line.text);
    }
    return out;
}

std::vector<std::string> texts(const ScanReport& report) {
    std::vector<std::string> out;
    for (const auto& line : report.lines) out.push_back(line.text);
    return out;
}

// --- Fixtures -------------------------------------------------------------------------------

// A fresh folder for one test's registry, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelvo_registry_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string registry() const { return path_ + "/.zelvo_memory_registry.jsonl"; }

    std::string read() const {
        std::ifstream in(registry(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    void write(const std::string& content) const {
        std::ofstream out(registry(), std::ios::binary | std::ios::trunc);
        out << content;
    }
    // Files other than the registry: a failed rewrite must not leave its temporary behind.
    std::vector<std::string> others() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            if (entry.path() != registry()) names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    std::string path_;
};

// Cleanup's line for records that it could not take out of the file.
std::string cleanup_failure(const TempDir& dir, const std::string& reason) {
    return "[ZelvoCore] Cleanup could not remove its records from " + dir.registry() + ": " + reason;
}

// A real POSIX segment with a name unique to this test process, unlinked at the end whoever
// created it.
class Segment {
public:
    Segment() : name_("/zelvo_regtest_" + std::to_string(getpid()) + "_" + std::to_string(next_++)) {}
    ~Segment() { shm_unlink(name_.c_str()); }

    const std::string& name() const { return name_; }
    // Creates it; safe to call in a forked child, which then owns nothing but the segment.
    bool create(std::uint64_t size = 64) const {
        const int fd = shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd < 0) return false;
        const bool sized = ftruncate(fd, static_cast<off_t>(size)) == 0;
        close(fd);
        return sized;
    }
    bool exists() const {
        const int fd = shm_open(name_.c_str(), O_RDONLY, 0);
        if (fd < 0) return false;
        close(fd);
        return true;
    }
    void give_away(uid_t uid) const {
        const int fd = shm_open(name_.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, uid, uid), 0);
        close(fd);
    }

private:
    static inline int next_ = 0;
    std::string name_;
};

// A forked child running `body`, whose result is its exit status. Killed and reaped if the
// test ends first, so no test leaves a process behind.
class Child {
public:
    explicit Child(const std::function<int()>& body) {
        pid_ = fork();
        if (pid_ == 0) {
            int status = 1;
            try {
                status = body();
            } catch (...) {}
            _exit(status);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::uint32_t upid() const { return static_cast<std::uint32_t>(pid_); }

    // The exit status, or nullopt when the child did not exit normally within the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = kChildTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!reaped_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                reaped_ = true;
                if (WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        return exit_status_;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> exit_status_;
};

// A child that stays alive until released, so that its records belong to a live process.
class LiveChild {
public:
    explicit LiveChild(const std::function<bool()>& setup) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe failed");
        child_.emplace([&]() {
            close(ready[0]);
            close(release[1]);
            const char ok = setup() ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) return 2;
            char ignored;
            while (read(release[0], &ignored, 1) > 0) {}
            return 0;
        });
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char ok = 'n';
        set_up_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    LiveChild(const LiveChild&) = delete;
    LiveChild& operator=(const LiveChild&) = delete;
    ~LiveChild() { finish(); }
    bool set_up() const { return set_up_; }
    std::uint32_t pid() const { return child_->upid(); }
    std::optional<int> finish() {
        if (release_ >= 0) close(std::exchange(release_, -1));
        if (!result_) result_ = child_->wait();
        return result_;
    }

private:
    std::optional<Child> child_;
    int release_ = -1;
    bool set_up_ = false;
    std::optional<int> result_;
};

// The id of a process that has exited and been reaped.
std::uint32_t dead_pid() {
    Child child([] { return 0; });
    const auto status = child.wait();
    EXPECT_EQ(status, 0);
    return child.upid();
}

// --- Segment names ------------------------------------------------------------------------

TEST(RegistrySegmentName, OnlySinglePathComponents) {
    const std::string longest(255, 'n');
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"buf", "/buf"},
        {"/buf", "/buf"},
        {"psm_1a2b", "/psm_1a2b"},
        {"\xc3\xa9", "/\xc3\xa9"},
        {"...", "/..."},
        {".hidden", "/.hidden"},
        {longest, "/" + longest},
        {"/" + longest, "/" + longest},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"//buf", std::nullopt},
        {"a/b", std::nullopt},
        {"buf/", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"/..", std::nullopt},
        {"../etc/passwd", std::nullopt},
        {longest + "n", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(segment_os_name(name), expected) << "name: " << name;
    }
}

// --- Scan: file contents ------------------------------------------------------------------

TEST(RegistryScan, MissingFileIsSilentAndTheFirstLogCreatesIt) {
    TempDir dir;
    const ScanReport report = scan_zombies(dir.path());
    EXPECT_EQ(report.outcome, ScanOutcome::NoRegistry);
    EXPECT_TRUE(report.lines.empty());

    MemoryRegistry registry("s", dir.path());
    registry.log_allocation("a", 10);
    EXPECT_EQ(dir.read(), R"({"name":"a","pid":)" + std::to_string(getpid()) +
                              R"(,"session":"s","size":10,"ts":0.0})"
                              "\n");
}

// The default folder is the working directory at the time of each call, so the child moves.
TEST(RegistryScan, AnEmptyFolderMeansTheWorkingDirectory) {
    TempDir first, second;
    Child child([&] {
        MemoryRegistry registry("s");
        if (chdir(first.path().c_str()) != 0) return 2;
        registry.log_allocation("a", 1);
        if (chdir(second.path().c_str()) != 0) return 2;
        registry.log_allocation("b", 2);
        return scan_zombies("").outcome == ScanOutcome::NothingToDo ? 0 : 3;
    });
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(first.read(), line_of("a", child.upid(), "s", 1));
    EXPECT_EQ(second.read(), line_of("b", child.upid(), "s", 2));
}

TEST(RegistryScan, CountsRewritesAndReports) {
    const std::uint32_t dead = dead_pid();
    const std::string own = line_of("own", self_pid());
    const std::string gone = line_of("gone", dead);
    struct Case {
        std::string label;
        std::string content;
        ScanOutcome outcome;
        std::vector<std::string> lines;
        std::string after;  // the file afterwards
    };
    const std::vector<Case> cases = {
        {"empty", "", ScanOutcome::NothingToDo, {std::string(kNoCleanup)}, ""},
        {"own records", own + own, ScanOutcome::NothingToDo, {std::string(kNoCleanup)}, own + own},
        {"loose forms are left alone when nothing is dropped",
         R"([ "own", )" + std::to_string(self_pid()) +
             R"(, "s", 8, 0 ])"
             "\r\n",
         ScanOutcome::NothingToDo,
         {std::string(kNoCleanup)},
         R"([ "own", )" + std::to_string(self_pid()) +
             R"(, "s", 8, 0 ])"
             "\r\n"},
        {"blank line", own + "\n", ScanOutcome::Rewritten, {gc_line(2, 1, 0), std::string(kSuccess)}, own},
        {"garbage and a torn last line",
         "garbage\n" + own + R"({"name":"x")",
         ScanOutcome::Rewritten,
         {gc_line(3, 1, 0), std::string(kSuccess)},
         own},
        {"dead record", gone, ScanOutcome::Rewritten, {gc_line(1, 0, 1), std::string(kSuccess)}, ""},
        {"array form and extra keys come back compact",
         R"(["own",)" + std::to_string(self_pid()) +
             R"(,"s",8,0.0])"
             "\r\n" +
             gone + R"({ "x": 1, "ts": 2, "size": 8, "session": "s", "pid": )" + std::to_string(self_pid()) +
             R"(, "name": "own" })"
             "\n",
         ScanOutcome::Rewritten,
         {gc_line(3, 2, 1), std::string(kSuccess)},
         own + record_line(AllocRecord{.name = "own", .pid = self_pid(), .session = "s", .size = 8, .ts = 2.0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        dir.write(c.content);
        const ScanReport report = scan_zombies(dir.path());
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_EQ(texts(report), c.lines);
        EXPECT_EQ(dir.read(), c.after);
        EXPECT_TRUE(dir.others().empty());
        for (const auto& line : report.lines) EXPECT_EQ(line.stream, Stream::Stderr);
    }
}

TEST(RegistryScan, ReadingStopsAtALineThatIsNotUtf8AndTheRestIsKeptAsItIs) {
    TempDir dir;
    Segment shared;
    ASSERT_TRUE(shared.create());
    const std::uint32_t dead = dead_pid();
    // The dead record's segment is also named by a record beyond the unreadable line.
    const std::string rest = "\xff\xfe not text\n" + line_of(shared.name(), self_pid()) + "trailing";
    dir.write(line_of("own", self_pid()) + line_of(shared.name(), dead) + rest);
    const ScanReport report = scan_zombies(dir.path());
    EXPECT_EQ(report.outcome, ScanOutcome::Rewritten);
    EXPECT_EQ(texts(report), (std::vector<std::string>{gc_line(2, 1, 1), std::string(kSuccess)}));
    EXPECT_EQ(dir.read(), line_of("own", self_pid()) + rest);
    EXPECT_TRUE(shared.exists());
    EXPECT_TRUE(report.segments_removed.empty());
}

// A group other than ours that this process may give a file: any for root, else one of its
// supplementary groups.
std::optional<gid_t> another_group() {
    if (geteuid() == 0) return 65534;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    for (const gid_t group : groups) {
        if (group != getegid()) return group;
    }
    return std::nullopt;
}

// Both rewrites, the scan's and cleanup's, give the new file the old one's mode and group.
TEST(RegistryFile, RewritesKeepThePermissionBitsAndTheGroup) {
    const std::optional<gid_t> group = another_group();
    for (const bool by_cleanup : {false, true}) {
        SCOPED_TRACE(by_cleanup ? "cleanup" : "scan");
        TempDir dir;
        MemoryRegistry registry("s", dir.path());
        dir.write(line_of("gone", dead_pid()));
        registry.log_allocation("own", 1);
        ASSERT_EQ(chmod(dir.registry().c_str(), 0640), 0);
        if (group) {
            ASSERT_EQ(chown(dir.registry().c_str(), static_cast<uid_t>(-1), *group), 0);
        }
        struct stat before {};
        ASSERT_EQ(stat(dir.registry().c_str(), &before), 0);
        if (by_cleanup) {
            EXPECT_TRUE(registry.cleanup().lines.empty());
        } else {
            EXPECT_EQ(scan_zombies(dir.path()).outcome, ScanOutcome::Rewritten);
        }
        struct stat after {};
        ASSERT_EQ(stat(dir.registry().c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "not rewritten";
        EXPECT_EQ(after.st_mode & 0777, 0640u);
        EXPECT_EQ(after.st_gid, before.st_gid);
    }
}

// --- Scan: which segments go ----------------------------------------------------------------

// Children create segments and log them through their own registry, as host processes do.
TEST(RegistryScan, RemovesTheSegmentsOfDeadProcessesOnly) {
    TempDir dir;
    Segment of_dead, of_live, of_self;
    Child dies([&] {
        MemoryRegistry registry("dead-session", dir.path());
        if (!of_dead.create()) return 1;
        registry.log_allocation(of_dead.name(), 64);
        return 0;
    });
    ASSERT_EQ(dies.wait(), 0);
    LiveChild lives([&] {
        MemoryRegistry registry("live-session", dir.path());
        if (!of_live.create()) return false;
        registry.log_allocation(of_live.name(), 64);
        return true;
    });
    ASSERT_TRUE(lives.set_up());
    ASSERT_TRUE(of_self.create());
    MemoryRegistry mine("own-session", dir.path());
    mine.log_allocation(of_self.name(), 64);

    const ScanReport report = scan_zombies(dir.path());
    EXPECT_EQ(texts(report), (std::vector<std::string>{gc_line(3, 2, 1), std::string(kSuccess)}));
    EXPECT_EQ(report.segments_removed, std::vector<std::string>{of_dead.name()});
    EXPECT_FALSE(of_dead.exists());
    EXPECT_TRUE(of_live.exists());
    EXPECT_TRUE(of_self.exists());
    EXPECT_EQ(dir.read(),
              line_of(of_live.name(), lives.pid(), "live-session", 64) + line_of(of_self.name(), self_pid(), "own-session", 64));
    EXPECT_EQ(lives.finish(), 0);

    // Now that the child is gone its record goes too, and the next scan finds nothing to do.
    const ScanReport after = scan_zombies(dir.path());
    EXPECT_EQ(after.segments_removed, std::vector<std::string>{of_live.name()});
    EXPECT_EQ(dir.read(), line_of(of_self.name(), self_pid(), "own-session", 64));
    EXPECT_EQ(scan_zombies(dir.path()).outcome, ScanOutcome::NothingToDo);
}

TEST(RegistryScan, DeadRecordsLoseTheirLineButNotAlwaysTheirSegment) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a segment to another user needs root";
    TempDir dir;
    const std::uint32_t dead = dead_pid();
    Segment still_named, foreign, leading_slash_free, removed;
    for (const Segment* segment : {&still_named, &foreign, &leading_slash_free, &removed}) ASSERT_TRUE(segment->create());
    foreign.give_away(12345);
    const std::string unslashed = leading_slash_free.name().substr(1);
    dir.write(line_of(still_named.name(), dead) +
              line_of(still_named.name().substr(1), self_pid()) +  // the same segment, named without "/"
              line_of(foreign.name(), dead) + line_of(unslashed, dead) + line_of(removed.name(), dead) +
              line_of(removed.name(), dead) + line_of("a/b", dead) + line_of("..", dead) + line_of("never-created", dead));
    const ScanReport report = scan_zombies(dir.path());
    EXPECT_EQ(report.records_dropped, 8);
    EXPECT_EQ(report.segments_removed, (std::vector<std::string>{leading_slash_free.name(), removed.name()}));
    EXPECT_TRUE(still_named.exists());
    EXPECT_TRUE(foreign.exists());
    EXPECT_FALSE(leading_slash_free.exists());
    EXPECT_FALSE(removed.exists());
    EXPECT_EQ(dir.read(), line_of(still_named.name().substr(1), self_pid()));
}

// 0 and values that wrap to negative pid_t would address process groups, where kill(pid, 0)
// can succeed or fail for reasons that say nothing about the record's process.
TEST(RegistryScan, PidsOutsideOneToIntMaxNeverProveDeath) {
    TempDir dir;
    const std::vector<std::uint32_t> pids = {0, 2147483648u, 2147483649u, 4294967295u};
    std::vector<Segment> segments(pids.size() + 1);
    std::string content;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        ASSERT_TRUE(segments[i].create());
        content += line_of(segments[i].name(), pids[i]);
    }
    // Not a record at all: the line goes, the segment stays.
    ASSERT_TRUE(segments.back().create());
    content += R"({"name":")" + segments.back().name() +
               R"(","pid":-1,"session":"s","size":8,"ts":0.0})"
               "\n";
    dir.write(content);
    const ScanReport report = scan_zombies(dir.path());
    EXPECT_EQ(report.records_kept, pids.size());
    EXPECT_EQ(report.records_dropped, 0);
    EXPECT_TRUE(report.segments_removed.empty());
    for (const Segment& segment : segments) EXPECT_TRUE(segment.exists()) << segment.name();
    EXPECT_EQ(dir.read(), content.substr(0, content.rfind(R"({"name")")));
}

TEST(RegistryScan, ASnapshotWithoutUsRemovesNothing) {
    TempDir dir;
    Segment segment;
    ASSERT_TRUE(segment.create());
    const std::string content = line_of(segment.name(), dead_pid());
    dir.write(content);
    const ScanReport report = scan_zombies(dir.path(), [] { return ProcessSnapshot{.source = "nowhere", .pids = {1}}; });
    EXPECT_EQ(report.outcome, ScanOutcome::NothingToDo);
    EXPECT_EQ(report.records_dropped, 0);
    EXPECT_TRUE(segment.exists());
    EXPECT_EQ(dir.read(), content);
}

TEST(RegistryScan, SentinelPidListedAliveWarnsOnStandardOutput) {
    TempDir dir;
    const std::string sentinel = line_of("x", zelvo::shm::kSentinelPid);
    dir.write(sentinel + "\n");
    const ScanReport report = scan_zombies(dir.path(), [] {
        return ProcessSnapshot{.source = "the test table", .pids = {static_cast<std::uint64_t>(getpid()), 99999999}};
    });
    ASSERT_EQ(report.lines.size(), 3u);
    EXPECT_EQ(report.lines[0].stream, Stream::Stdout);
    EXPECT_EQ(report.lines[0].text, "[ZelvoCore] WARNING: PID 99999999 is ALIVE according to the test table!");
    EXPECT_EQ(report.lines[1].text, gc_line(2, 1, 0));
    EXPECT_EQ(report.lines[2].stream, Stream::Stderr);
    EXPECT_EQ(dir.read(), sentinel);
}

TEST(RegistrySnapshot, ListsThisProcessAndALiveChild) {
    LiveChild child([] { return true; });
    ASSERT_TRUE(child.set_up());
    const ProcessSnapshot snapshot = zelvo::shm::snapshot_processes();
    EXPECT_EQ(snapshot.source, "/proc");
    EXPECT_TRUE(snapshot.pids.contains(static_cast<std::uint64_t>(getpid())));
    EXPECT_TRUE(snapshot.pids.contains(child.pid()));
}

// --- Names in the segment folder that are no segments -------------------------------------------

// Something other than a segment of ours planted under a name that a dead record, or our own
// registry, names: neither the scan nor cleanup may block on it, follow it or remove it. Each runs
// in a child with a time limit, so that a hang fails the test instead of stopping it.
TEST(RegistrySegments, NamesThatAreNoSegmentsAreNeitherOpenedToBlockNorFollowed) {
    struct Case {
        std::string label;
        std::function<int(const std::string& path, const std::string& target)> plant;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0600); }},
        {"a symbolic link to a live segment",
         [](const std::string& path, const std::string& target) { return symlink(target.c_str(), path.c_str()); }},
        {"a directory", [](const std::string& path, const std::string&) { return mkdir(path.c_str(), 0700); }},
    };
    const std::uint32_t dead = dead_pid();
    for (const Case& c : cases) {
        for (const bool by_cleanup : {false, true}) {
            SCOPED_TRACE(c.label + (by_cleanup ? ", cleanup" : ", scan"));
            TempDir dir;
            Segment planted, target;
            ASSERT_TRUE(target.create());
            const std::string path = "/dev/shm" + planted.name();
            ASSERT_EQ(c.plant(path, "/dev/shm" + target.name()), 0);
            dir.write(line_of(planted.name(), dead));
            Child child([&] {
                MemoryRegistry registry("s", dir.path());
                if (by_cleanup) {
                    registry.log_allocation(planted.name(), 1);
                    return registry.cleanup().segments_removed.empty() ? 0 : 2;
                }
                const ScanReport report = scan_zombies(dir.path());
                return report.records_dropped == 1 && report.segments_removed.empty() ? 0 : 3;
            });
            EXPECT_EQ(child.wait(10s), 0);
            struct stat status {};
            EXPECT_EQ(lstat(path.c_str(), &status), 0) << "the planted name was removed";
            EXPECT_TRUE(target.exists());
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
}

// --- Files that are refused ---------------------------------------------------------------

// What each planted file does to a scan and to an append; the planted file itself must come out
// unchanged.
TEST(RegistryFile, UntrustedFilesAreNeitherScannedNorAppendedTo) {
    const std::string kSymbolicLink = "refusing a registry file that is a symbolic link";
    const std::string kNotRegular = "refusing a registry file that is not a regular file";
    struct Case {
        std::string label;
        std::function<void(const TempDir&, const std::string& target)> plant;
        ScanOutcome scan;
        int append_errno;
        std::string cleanup_reason;
        bool needs_root;
    };
    const std::vector<Case> cases = {
        {"symbolic link",
         [](const TempDir& dir, const std::string& target) { ASSERT_EQ(symlink(target.c_str(), dir.registry().c_str()), 0); },
         ScanOutcome::Refused, ELOOP, kSymbolicLink, false},
        {"dangling symbolic link",
         [](const TempDir& dir, const std::string& target) {
             ASSERT_EQ(symlink((target + ".absent").c_str(), dir.registry().c_str()), 0);
         },
         ScanOutcome::Refused, ELOOP, kSymbolicLink, false},
        {"a second hard link, whose other name is someone else's file",
         [](const TempDir& dir, const std::string& target) { ASSERT_EQ(link(target.c_str(), dir.registry().c_str()), 0); },
         ScanOutcome::Refused, EMLINK, "refusing a registry file that has more than one hard link", false},
        {"owned by someone else",
         [](const TempDir& dir, const std::string& target) {
             std::filesystem::copy_file(target, dir.registry());
             ASSERT_EQ(chown(dir.registry().c_str(), 12345, 12345), 0);
         },
         ScanOutcome::Refused, EPERM, "refusing a registry file owned by another user", true},
        {"a FIFO, which must not block",
         [](const TempDir& dir, const std::string&) { ASSERT_EQ(mkfifo(dir.registry().c_str(), 0600), 0); }, ScanOutcome::Refused,
         EINVAL, kNotRegular, false},
        {"a directory", [](const TempDir& dir, const std::string&) { ASSERT_EQ(mkdir(dir.registry().c_str(), 0700), 0); },
         ScanOutcome::Refused, EISDIR, kNotRegular, false},
    };
    const std::uint32_t dead = dead_pid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && geteuid() != 0) continue;
        TempDir dir, elsewhere;
        Segment segment;
        ASSERT_TRUE(segment.create());
        const std::string target = elsewhere.registry();
        const std::string content = line_of(segment.name(), dead) + "garbage\n";
        elsewhere.write(content);
        c.plant(dir, target);

        EXPECT_EQ(scan_zombies(dir.path()).outcome, c.scan);
        MemoryRegistry registry("s", dir.path());
        try {
            registry.log_allocation("a", 1);
            ADD_FAILURE() << "log_allocation wrote to the planted file";
        } catch (const RegistryError& error) {
            EXPECT_EQ(error.error_number(), c.append_errno) << error.what();
            EXPECT_EQ(error.path(), dir.registry());
        }
        // The name was noted all the same, and cleanup will not rewrite the file either: it says
        // why in one line, and throws nothing.
        EXPECT_EQ(registry.allocations().count("a"), 1u);
        EXPECT_EQ(texts(registry.cleanup().lines), std::vector<std::string>{cleanup_failure(dir, c.cleanup_reason)});
        EXPECT_TRUE(segment.exists());
        EXPECT_EQ(elsewhere.read(), content);
    }
}

// Whoever may write the file could append a dead process's record naming a live segment of ours.
TEST(RegistryFile, AFileThatOthersMayWriteRemovesNoSegment) {
    const struct {
        mode_t mode;
        bool scanned;
    } cases[] = {{0666, false}, {0620, false}, {0602, false}, {0640, true}, {0604, true}};
    const std::uint32_t dead = dead_pid();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        Segment segment;
        ASSERT_TRUE(segment.create());
        dir.write(line_of(segment.name(), dead));
        ASSERT_EQ(chmod(dir.registry().c_str(), c.mode), 0);
        const std::string content = dir.read();
        const ScanReport report = scan_zombies(dir.path());
        EXPECT_EQ(segment.exists(), !c.scanned);
        if (c.scanned) {
            EXPECT_EQ(report.outcome, ScanOutcome::Rewritten);
            continue;
        }
        EXPECT_EQ(report.outcome, ScanOutcome::OpenToOthers);
        EXPECT_EQ(texts(report), std::vector<std::string>{"[ZelvoCore] WARNING: Registry file " + dir.registry() +
                                                          " is writable by other users: no segment removed."});
        EXPECT_EQ(report.lines.front().stream, Stream::Stderr);
        EXPECT_EQ(dir.read(), content);
        // Our own records still go in: only removing is refused.
        MemoryRegistry("s", dir.path()).log_allocation("a", 1);
        EXPECT_EQ(dir.read(), content + line_of("a", self_pid(), "s", 1));
    }
}

TEST(RegistryFile, AppendFailsWhenTheFolderIsMissing) {
    MemoryRegistry registry("s", "/nonexistent-zelvo-folder");
    try {
        registry.log_allocation("a", 1);
        FAIL() << "no error";
    } catch (const RegistryError& error) {
        EXPECT_EQ(error.error_number(), ENOENT);
        EXPECT_STREQ(error.what(), "No such file or directory");
    }
}

// --- Another process holding the file's lock ---------------------------------------------------

// What a child does to hold the registry file's lock for as long as it lives.
std::function<bool()> holding_the_lock(const TempDir& dir) {
    return [&dir] {
        const int fd = open(dir.registry().c_str(), O_RDWR);
        return fd >= 0 && flock(fd, LOCK_EX) == 0;
    };
}

// The descriptors this process has open.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Whether the registry's lock is free, tried every few milliseconds until `timeout`.
bool lock_becomes_free(const TempDir& dir, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        const int fd = open(dir.registry().c_str(), O_RDONLY | O_CLOEXEC);
        const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) close(fd);
        if (free) return true;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Every operation waits for the whole patience (here shortened), then gives up: the scan with its
// line, the others with ETIMEDOUT. None holds the allocations' mutex while it waits, and a waiter
// that has the lock only after its caller gave up lets it go at once and closes its descriptor.
TEST(RegistryLock, WhileAnotherProcessHoldsTheLockEachOperationWaitsThenGivesUp) {
    TempDir dir;
    Segment own;
    ASSERT_TRUE(own.create());
    dir.write(line_of("gone", dead_pid()));
    const std::size_t descriptors = open_descriptors();
    std::optional<LiveChild> holder;
    holder.emplace(holding_the_lock(dir));
    ASSERT_TRUE(holder->set_up());
    std::optional<MemoryRegistry> registry;
    std::vector<std::future<std::size_t>> notes_read;
    int waits = 0;
    const LockWait short_wait = [&](const LockStep& step, std::chrono::milliseconds patience) {
        ++waits;
        EXPECT_EQ(patience, zelvo::shm::kLockPatience);
        // Read from another thread, so that a mutex held here fails the test instead of hanging it.
        notes_read.push_back(std::async(std::launch::async, [&] { return registry->allocations().size(); }));
        EXPECT_EQ(notes_read.back().wait_for(10s), std::future_status::ready) << "the allocations' mutex is held";
        return zelvo::shm::wait_for_lock(step, 100ms);
    };
    registry.emplace("s", dir.path(), short_wait);
    const std::string content = dir.read();

    const ScanReport report = registry->scan_zombies();
    EXPECT_EQ(report.outcome, ScanOutcome::Unlocked);
    EXPECT_EQ(texts(report), std::vector<std::string>{"[ZelvoCore] Registry GC skipped: " + dir.registry() +
                                                      ": timed out waiting for the lock that another process holds on "
                                                      "the registry file"});
    try {
        registry->log_allocation(own.name(), 1);
        ADD_FAILURE() << "no error";
    } catch (const RegistryError& error) {
        EXPECT_EQ(error.error_number(), ETIMEDOUT);
        EXPECT_EQ(error.path(), dir.registry());
    }
    EXPECT_EQ(texts(registry->cleanup().lines),
              std::vector<std::string>{
                  cleanup_failure(dir, "timed out waiting for the lock that another process holds on the registry file")});
    EXPECT_EQ(waits, 3);
    EXPECT_FALSE(own.exists()) << "cleanup removes the segments before it waits for the file";
    EXPECT_EQ(dir.read(), content);
    std::vector<std::size_t> notes;
    for (auto& read : notes_read) notes.push_back(read.get());
    EXPECT_EQ(notes, (std::vector<std::size_t>{0, 1, 1}));  // log_allocation notes before it waits

    EXPECT_EQ(holder->finish(), 0);
    EXPECT_TRUE(lock_becomes_free(dir, 30s));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (open_descriptors() > descriptors && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(open_descriptors(), descriptors);
    // Free again, the lock is had without waiting.
    EXPECT_EQ(registry->scan_zombies().outcome, ScanOutcome::Rewritten);
    EXPECT_EQ(waits, 3);
}

TEST(RegistryLock, AWaitThatOutlastsTheHolderGoesOnAndOneThatGivesUpChangesNothing) {
    TempDir dir;
    dir.write(line_of("gone", dead_pid()));
    const std::string content = dir.read();
    std::optional<LiveChild> holder;
    holder.emplace(holding_the_lock(dir));
    ASSERT_TRUE(holder->set_up());
    const LockWait gives_up = [](const LockStep& step, std::chrono::milliseconds) -> bool {
        EXPECT_FALSE(step(10ms));
        throw std::runtime_error("interrupted");
    };
    EXPECT_THROW(scan_zombies(dir.path(), zelvo::shm::snapshot_processes, gives_up), std::runtime_error);
    EXPECT_THROW(MemoryRegistry("s", dir.path(), gives_up).log_allocation("a", 1), std::runtime_error);
    EXPECT_EQ(dir.read(), content);

    const LockWait outlasts = [&](const LockStep& step, std::chrono::milliseconds patience) {
        EXPECT_FALSE(step(0ms));
        EXPECT_EQ(holder->finish(), 0);  // the holder exits, and its lock goes with it
        return zelvo::shm::wait_for_lock(step, patience);
    };
    EXPECT_EQ(scan_zombies(dir.path(), zelvo::shm::snapshot_processes, outlasts).outcome, ScanOutcome::Rewritten);
    EXPECT_EQ(dir.read(), "");
}

// The threads of this process.
std::size_t running_threads() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// An empty registry file whose lock a child keeps until it is told to finish.
struct HeldRegistry {
    HeldRegistry() {
        dir.write("");
        holder.emplace(holding_the_lock(dir));
    }
    TempDir dir;
    std::optional<LiveChild> holder;
};

// Whether this process comes to run `count` threads within `timeout`.
bool threads_reach(std::size_t count, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running_threads() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return running_threads() >= count;
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct Interrupted {};

// However many calls give up on a holder that keeps the lock, by running out of patience or by
// being interrupted, the process keeps one waiter for the file: one thread and one descriptor,
// which go once the holder lets go.
TEST(RegistryLock, WaitsThatGiveUpLeaveOneWaiterForTheFile) {
    HeldRegistry held;
    const TempDir& dir = held.dir;
    std::optional<LiveChild>& holder = held.holder;
    ASSERT_TRUE(holder->set_up());
    const auto counts = [] { return std::pair(open_descriptors(), running_threads()); };
    const auto before = counts();
    MemoryRegistry timing_out(
        "s", dir.path(), [](const LockStep& step, std::chrono::milliseconds) { return zelvo::shm::wait_for_lock(step, 20ms); });
    MemoryRegistry interrupted("s", dir.path(), [](const LockStep& step, std::chrono::milliseconds) -> bool {
        (void)step(1ms);
        throw Interrupted{};
    });
    std::set<std::pair<std::size_t, std::size_t>> seen;
    for (int call = 0; call < 10; ++call) {
        try {
            timing_out.log_allocation("a", 1);
            ADD_FAILURE() << "no error";
        } catch (const RegistryError& error) {
            EXPECT_EQ(error.error_number(), ETIMEDOUT);
        }
        seen.insert(counts());
    }
    for (int call = 0; call < 50; ++call) {
        EXPECT_THROW(interrupted.log_allocation("a", 1), Interrupted);
        seen.insert(counts());
    }
    EXPECT_EQ(seen, (std::set{std::pair(before.first + 1, before.second + 1)}));

    EXPECT_EQ(holder->finish(), 0);  // which closes its pipe, one of the descriptors counted before
    const auto after = std::pair(before.first - 1, before.second);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (counts() != after && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(counts(), after) << "the waiter did not end once the holder let go";
    EXPECT_EQ(dir.read(), "");
}

// Callers of one process that wait at once share the file's waiter, which hands the lock to
// each in turn.
TEST(RegistryLock, CallersWaitingAtOnceShareTheWaiterAndEachHasTheLockInTurn) {
    constexpr std::size_t kCallers = 4;
    HeldRegistry held;
    const TempDir& dir = held.dir;
    std::optional<LiveChild>& holder = held.holder;
    ASSERT_TRUE(holder->set_up());
    const std::size_t threads = running_threads();
    MemoryRegistry registry("s", dir.path());
    std::vector<std::thread> callers;
    std::string expected;
    for (std::size_t n = 0; n < kCallers; ++n) {
        callers.emplace_back([&, n] { registry.log_allocation("t" + std::to_string(n), n); });
        expected += line_of("t" + std::to_string(n), self_pid(), "s", n);
    }
    EXPECT_TRUE(threads_reach(threads + kCallers + 1));
    std::this_thread::sleep_for(100ms);  // time for a second waiter to show, were one started
    EXPECT_EQ(running_threads(), threads + kCallers + 1);
    EXPECT_EQ(dir.read(), "");

    EXPECT_EQ(holder->finish(), 0);
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(sorted_lines(dir.read()), sorted_lines(expected));
}

// A child forked while a thread of its parent waits for the lock has copies of the waiter's
// descriptor and of its record, but not its thread: the parent's lock must not stay held through
// the child's copy, and the child's own calls must wait for the file like anyone else's.
TEST(RegistryLock, AChildForkedDuringAWaitNeitherKeepsTheFileLockedNorWaitsForItsParentsWaiter) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's allocator of this toolchain is not fork-safe: the child's new waiter
    // thread can hang in its first allocation when a thread of the parent allocated at the fork.
    GTEST_SKIP() << "a child that starts a thread hangs under this sanitizer's allocator";
#endif
    HeldRegistry held;
    const TempDir& dir = held.dir;
    std::optional<LiveChild>& holder = held.holder;
    ASSERT_TRUE(holder->set_up());
    const std::size_t threads = running_threads();
    MemoryRegistry registry("parent", dir.path());
    std::thread waiting([&] { registry.log_allocation("parent", 1); });
    ASSERT_TRUE(threads_reach(threads + 2)) << "no waiter";

    int release[2];
    ASSERT_EQ(pipe(release), 0);
    Child child([&] {
        close(release[1]);
        registry.log_allocation("child", 1);  // the holder is still there: this waits too
        char ignored;
        while (read(release[0], &ignored, 1) > 0) {}  // stays alive with its copies
        return 0;
    });
    close(release[0]);
    std::this_thread::sleep_for(100ms);
    // The child has a copy of the pipe that would end the holder too, so the holder is killed.
    kill(static_cast<pid_t>(holder->pid()), SIGKILL);
    holder->finish();
    waiting.join();
    const std::string both = line_of("parent", self_pid(), "parent", 1) + line_of("child", child.upid(), "parent", 1);
    const auto written = std::chrono::steady_clock::now() + 30s;
    while (dir.read().size() < both.size() && std::chrono::steady_clock::now() < written) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(dir.read().size(), both.size()) << "the child's call did not end";
    EXPECT_TRUE(lock_becomes_free(dir, 10s)) << "the lock stayed held while the child lives";
    close(release[1]);
    EXPECT_EQ(child.wait(), 0);
}

// --- Writes that fail -----------------------------------------------------------------------

// Tests run as root, for whom neither a read-only folder nor a read-only file stops a write. A
// file size limit does: a write that would grow a file past RLIMIT_FSIZE fails with EFBIG. The
// limit is set in a child, which reports through its exit status.
int under_file_size_limit(rlim_t limit, const std::function<int()>& body) {
    Child child([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit fsize{.rlim_cur = limit, .rlim_max = limit};
        if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) return 100;
        return body();
    });
    return child.wait().value_or(101);
}

TEST(RegistryFailures, AFailedRewriteLeavesTheOriginal) {
    TempDir dir;
    const std::string content = line_of("gone", dead_pid()) + line_of("parent", self_pid()) + line_of("parent2", self_pid());
    dir.write(content);
    const std::string expected_error =
        "[ZelvoCore] Cleanup ERROR: Failed to create reg file: " + std::string(std::strerror(EFBIG));
    const int status = under_file_size_limit(16, [&] {
        const ScanReport report = scan_zombies(dir.path());
        const std::vector<std::string> expected = {gc_line(3, 2, 1), expected_error};
        if (report.outcome != ScanOutcome::RewriteFailed) return 2;
        return texts(report) == expected ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dir.read(), content);
    EXPECT_TRUE(dir.others().empty()) << dir.others().front();
}

// The limit falls inside the new line: the kernel takes part of it and refuses the rest, and
// the part must not stay behind as a torn line.
// A rewriter killed mid-rewrite (here by the signal of the file size limit, in the middle of its
// write) leaves its temporary file behind; the next scan or cleanup removes it, and nothing else.
TEST(RegistryFailures, TheTemporaryFilesOfKilledRewritersGoAtTheNextScanOrCleanup) {
    TempDir dir, elsewhere;
    const std::string content = "junk\n" + line_of("kept", self_pid());
    dir.write(content);
    Child killed([&] {
        const rlimit no_core{.rlim_cur = 0, .rlim_max = 0}, fsize{.rlim_cur = 16, .rlim_max = 16};
        if (setrlimit(RLIMIT_CORE, &no_core) != 0 || setrlimit(RLIMIT_FSIZE, &fsize) != 0) return 2;
        signal(SIGXFSZ, SIG_DFL);
        scan_zombies(dir.path());
        return 3;
    });
    ASSERT_EQ(killed.wait(), std::nullopt) << "the rewriter was not killed";
    const std::string prefix = ".zelvo_memory_registry.jsonl.";
    std::vector<std::string> left = dir.others();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(prefix + std::to_string(killed.pid()) + ".")) << left[0];
    EXPECT_EQ(dir.read(), content);

    // What must stay: names that tell no dead writer, and what is no regular file of ours.
    const std::string dead = std::to_string(dead_pid());
    std::set<std::string> staying = {
        prefix + std::to_string(self_pid()) + ".AbC123",  // a live writer's
        prefix + "AbC123",                                // no writer named
        prefix + dead + ".AbC12",                         // not a name that mkostemp makes
        prefix + dead + ".AbC-23",
        prefix + "+" + dead + ".AbC123",
    };
    for (const std::string& name : staying) std::ofstream(dir.path() + "/" + name) << "x";
    std::ofstream(elsewhere.registry()) << "x";
    const std::string link = prefix + dead + ".Link12", folder = prefix + dead + ".Dir123";
    ASSERT_EQ(symlink(elsewhere.registry().c_str(), (dir.path() + "/" + link).c_str()), 0);
    ASSERT_EQ(mkdir((dir.path() + "/" + folder).c_str(), 0700), 0);
    staying.insert({link, folder});
    if (geteuid() == 0) {
        const std::string foreign = prefix + dead + ".Other1";
        std::ofstream(dir.path() + "/" + foreign) << "x";
        ASSERT_EQ(chown((dir.path() + "/" + foreign).c_str(), 12345, 12345), 0);
        staying.insert(foreign);
    }
    EXPECT_EQ(scan_zombies(dir.path()).outcome, ScanOutcome::Rewritten);
    left = dir.others();
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), staying);
    std::ifstream target(elsewhere.registry());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "x");

    const std::string again = prefix + dead + ".Again1";
    std::ofstream(dir.path() + "/" + again) << "x";
    MemoryRegistry registry("s", dir.path());
    registry.log_allocation("a", 1);
    EXPECT_TRUE(registry.cleanup().lines.empty());
    left = dir.others();
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), staying);
}

TEST(RegistryFailures, AFailedAppendLeavesNoPartialLine) {
    TempDir dir;
    const std::string content = line_of("before", self_pid());
    dir.write(content);
    const int status = under_file_size_limit(content.size() + 10, [&] {
        MemoryRegistry registry("s", dir.path());
        try {
            registry.log_allocation("a-name-long-enough-to-cross-the-limit", 1);
        } catch (const RegistryError& error) {
            return error.error_number() == EFBIG ? 0 : 2;
        }
        return 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dir.read(), content);
}

TEST(RegistryFile, AnAppendAfterATornLineStartsOnALineOfItsOwn) {
    TempDir dir;
    dir.write(R"({"name":"torn","pi)");
    MemoryRegistry registry("s", dir.path());
    registry.log_allocation("a", 1);
    EXPECT_EQ(dir.read(), std::string(R"({"name":"torn","pi)") + "\n" + line_of("a", self_pid(), "s", 1));
}

// --- Concurrency --------------------------------------------------------------------------

// Appenders in several processes race a scanner that keeps rewriting the file (each round it
// lets a short-lived process log a record and die, so that there is something to drop). The
// appenders go on until the scanner is done, then report how many records they wrote. Every
// one of them must be in the file, whole: none lost to a rewrite that read before it was
// written, none written into a file that a rename had already replaced.
TEST(RegistryConcurrency, AppendersAndARewritingScanLoseNoLine) {
    constexpr int kAppenders = 6;
    // Under AddressSanitizer every write and scan is several times slower: less work, the same race.
    constexpr int kMaxRecordsEach = kSanitized ? 800 : 5000;
    constexpr int kScans = kSanitized ? 8 : 30;
    struct Count {
        int appender;
        int records;
    };
    TempDir dir;
    int stop[2], counts[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(counts), 0);
    std::vector<std::unique_ptr<Child>> appenders;
    for (int a = 0; a < kAppenders; ++a) {
        appenders.push_back(std::make_unique<Child>([&, a] {
            close(stop[1]);
            MemoryRegistry registry("appender-" + std::to_string(a), dir.path());
            pollfd stopped{.fd = stop[0], .events = POLLIN};
            Count count{.appender = a, .records = 0};
            while (count.records < kMaxRecordsEach && poll(&stopped, 1, 0) == 0) {
                registry.log_allocation("seg-" + std::to_string(count.records), 1);
                ++count.records;
            }
            return write(counts[1], &count, sizeof count) == sizeof count ? 0 : 2;
        }));
    }
    Child scanner([&] {
        close(stop[1]);
        int rewrites = 0;
        for (int round = 0; round < kScans; ++round) {
            Child short_lived([&] {
                MemoryRegistry registry("short", dir.path());
                registry.log_allocation("dead-" + std::to_string(round), 1);
                return 0;
            });
            if (short_lived.wait() != 0) return 2;
            if (scan_zombies(dir.path()).outcome == ScanOutcome::Rewritten) ++rewrites;
        }
        return rewrites == kScans ? 0 : 3;
    });
    close(stop[0]);
    close(counts[1]);
    // The appenders are reaped only after the scanner is done: until then they count as alive
    // even once they have finished, so the scanner keeps their records.
    EXPECT_EQ(scanner.wait(), 0);
    close(stop[1]);
    std::map<std::string, int> written;
    for (auto& appender : appenders) EXPECT_EQ(appender->wait(), 0);
    for (Count count{}; read(counts[0], &count, sizeof count) == sizeof count;) {
        written["appender-" + std::to_string(count.appender)] = count.records;
    }
    close(counts[0]);
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kAppenders));

    std::map<std::string, int> in_file;
    std::istringstream lines(dir.read());
    for (std::string line; std::getline(lines, line);) {
        const auto parsed = zelvo::shm::parse_record_line(line);
        ASSERT_TRUE(std::holds_alternative<AllocRecord>(parsed)) << "torn or foreign line: " << line;
        ++in_file[std::get<AllocRecord>(parsed).session];
    }
    // Each scan dropped the record of the round's short-lived process.
    EXPECT_EQ(in_file.count("short"), 0u);
    EXPECT_EQ(in_file, written);
}

// --- The registry's own segments ------------------------------------------------------------

// Cleanup takes this registry's records out of the file with its segments, leaving every other
// line as it was, so that a later process may create a segment under the same name.
TEST(RegistryCleanup, RemovesOwnSegmentsAndTheirRecordsOnce) {
    TempDir dir;
    Segment plain, unslashed, foreign;
    for (const Segment* segment : {&plain, &unslashed, &foreign}) ASSERT_TRUE(segment->create());
    const bool root = geteuid() == 0;
    if (root) foreign.give_away(12345);
    // Lines that are not this registry's records of its names: they stay as they are.
    const std::string others = line_of(plain.name(), self_pid(), "other-session") + line_of(plain.name(), dead_pid()) +
                               line_of("unnoted", self_pid()) + " not a record \n";
    dir.write(others);
    MemoryRegistry registry("s", dir.path());
    registry.log_allocation(plain.name(), 1);
    registry.log_allocation(plain.name(), 2);
    registry.log_allocation(unslashed.name().substr(1), 3);
    registry.log_allocation(foreign.name(), 4);
    registry.log_allocation("never-created", 5);
    registry.log_allocation("a/b", 6);
    const std::string file = dir.read();
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 10);
    EXPECT_EQ(registry.allocations().at(plain.name()), 2u);

    std::vector<std::string> expected = {plain.name(), unslashed.name()};
    if (!root) expected.push_back(foreign.name());
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> removed = registry.cleanup().segments_removed;
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, expected);
    EXPECT_FALSE(plain.exists());
    EXPECT_FALSE(unslashed.exists());
    EXPECT_EQ(foreign.exists(), root);
    EXPECT_EQ(dir.read(), others);
    EXPECT_TRUE(dir.others().empty());

    // A second call finds nothing to remove and leaves the very same file.
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(dir.registry().c_str(), &before), 0);
    EXPECT_TRUE(registry.cleanup().segments_removed.empty());
    ASSERT_EQ(stat(dir.registry().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(dir.read(), others);
    EXPECT_EQ(registry.allocations().size(), 5u);
}

TEST(RegistryCleanup, WithoutAFileOrWithoutNotesItTouchesNoFile) {
    TempDir dir;
    MemoryRegistry registry("s", dir.path());
    registry.log_allocation("never-created", 1);
    ASSERT_EQ(unlink(dir.registry().c_str()), 0);
    const auto report = registry.cleanup();
    EXPECT_TRUE(report.segments_removed.empty());
    EXPECT_TRUE(report.lines.empty());
    EXPECT_TRUE(dir.others().empty());
    // A registry that noted nothing does not even open the file, refused or not.
    ASSERT_EQ(mkfifo(dir.registry().c_str(), 0600), 0);
    EXPECT_TRUE(MemoryRegistry("s", dir.path()).cleanup().lines.empty());
}

// No rewrite can go to a folder that the process may not write, so cleanup's records stay, and
// one line says why. Root may write any folder: its test drops to another user in a child.
TEST(RegistryCleanup, InAFolderItMayNotWriteItsRecordsStayAndOneLineSaysWhy) {
    TempDir dir;
    const bool root = geteuid() == 0;
    const uid_t user = root ? 65534 : geteuid();
    dir.write("");
    ASSERT_EQ(chown(dir.registry().c_str(), user, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    Child child([&] {
        if (root && (setgid(user) != 0 || setuid(user) != 0)) return 2;
        MemoryRegistry registry("s", dir.path());
        registry.log_allocation("never-created", 1);
        const zelvo::shm::CleanupReport report = registry.cleanup();
        const std::string expected = cleanup_failure(dir, std::strerror(EACCES));
        return report.lines.size() == 1 && report.lines[0].text == expected ? 0 : 3;
    });
    EXPECT_EQ(child.wait(), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(dir.read(), line_of("never-created", child.upid(), "s", 1));
}

// The owner of a segment creates, logs and cleans it up, then exits; run again, it creates the
// segment under the same name before it scans. The first run's record must not take the new one.
TEST(RegistryCleanup, ARestartedOwnerKeepsTheSegmentItMadeAgain) {
    TempDir dir;
    Segment grid;
    Child first_run([&] {
        MemoryRegistry registry("run", dir.path());
        if (!grid.create()) return 2;
        registry.log_allocation(grid.name(), 64);
        registry.cleanup();
        return 0;
    });
    ASSERT_EQ(first_run.wait(), 0);
    EXPECT_FALSE(grid.exists());
    ASSERT_TRUE(grid.create());
    EXPECT_EQ(scan_zombies(dir.path()).outcome, ScanOutcome::NothingToDo);
    EXPECT_TRUE(grid.exists());
}

TEST(RegistryCleanup, OnlyThisProcesssRecordsOfThisSessionUnderNotedNamesGo) {
    const std::uint32_t pid = 4242;
    const std::set<std::string> names = {"a", "b"};
    const std::string a = line_of("a", pid, "s");
    const std::string keep = line_of("a", pid, "other") + line_of("a", pid + 1, "s") + line_of("c", pid, "s") + "\n" + "junk\n" +
                             "\xff\xfe\n" + R"({"name":"a","pid":4242,"session":"s","size":1,"ts":0.0,"name":"a"})" + "\n";
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
        {"empty", "", std::nullopt},
        {"nothing of ours", keep, std::nullopt},
        {"ours among others, each line kept as it was", keep + a + keep + line_of("b", pid, "s", 9), keep + keep},
        {"ours in array form, with blanks and \"\\r\\n\"",
         R"( ["b", 4242, "s", 1, 2.5] )"
         "\r\n" +
             keep,
         keep},
        {"ours as a last line without its newline", keep + a.substr(0, a.size() - 1), keep},
        {"ours after a line that is not UTF-8", "\xff\n" + a, "\xff\n"},
        {"ours only", a + a, ""},
    };
    for (const auto& [label, content, expected] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(zelvo::shm::without_own_records(content, pid, "s", names), expected);
    }
}

}  // namespace
