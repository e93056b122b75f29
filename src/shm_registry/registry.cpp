// The registry file, its scan and the removal of segments (see registry.hpp for the rules).
#include "shm_registry/registry.hpp"

#include "shm_registry/registry_codec.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <variant>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::shm {
namespace {

// --- Errors ---------------------------------------------------------------------------------

std::string errno_text(int error_number) { return std::strerror(error_number); }

// Why a registry file could not be used. Refused files are named with an errno of their own so
// that the caller can still raise an OSError, but with a text that says what was refused.
struct FileFailure {
    enum class Kind { Missing, Refused, OpenToOthers, Unlocked, Failed };
    Kind kind = Kind::Failed;
    int error_number = 0;
    std::string message;
};

FileFailure failed(int error_number) {
    const auto kind = error_number == ENOENT ? FileFailure::Kind::Missing : FileFailure::Kind::Failed;
    return FileFailure{.kind = kind, .error_number = error_number, .message = errno_text(error_number)};
}

FileFailure refused(int error_number, std::string message) {
    return FileFailure{.kind = FileFailure::Kind::Refused, .error_number = error_number, .message = std::move(message)};
}

std::string registry_path(const std::string& directory) {
    if (directory.empty()) return std::string(kRegistryFileName);
    return directory + "/" + std::string(kRegistryFileName);
}

// --- Opening the registry under its lock ------------------------------------------------------

// The lock is released before the descriptor is closed: a close alone would leave it held by
// any copy of the descriptor in a forked child.
struct LockedFile {
    UniqueFd fd;
    FileLock lock;  // destroyed first
    struct stat status {};

    int close() noexcept {
        lock.release();
        return fd.close();
    }
};

// What the file is opened for: a scan, which may remove segments, also refuses a file that group
// or others may write.
enum class Use { append, scan };

std::optional<FileFailure> check_trusted(const struct stat& status, Use use) {
    if (!S_ISREG(status.st_mode)) return refused(EINVAL, "refusing a registry file that is not a regular file");
    // Another name for the same file may be someone else's file, which an append would grow.
    if (status.st_nlink > 1) return refused(EMLINK, "refusing a registry file that has more than one hard link");
    if (status.st_uid != geteuid()) return refused(EPERM, "refusing a registry file owned by another user");
    if (use == Use::scan && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return FileFailure{.kind = FileFailure::Kind::OpenToOthers,
                           .error_number = EPERM,
                           .message = "refusing a registry file that others may write"};
    return std::nullopt;
}

FileFailure lock_failure(int error_number) {
    std::string message = error_number == ETIMEDOUT
                              ? "timed out waiting for the lock that another process holds on the registry file"
                              : errno_text(error_number);
    return FileFailure{.kind = FileFailure::Kind::Unlocked, .error_number = error_number, .message = std::move(message)};
}

// Whether the path still names the inode we locked: a scan may have renamed a new file over it
// while we waited for the lock.
bool path_names(const std::string& path, const struct stat& locked) {
    struct stat current {};
    if (lstat(path.c_str(), &current) != 0) return false;
    return current.st_dev == locked.st_dev && current.st_ino == locked.st_ino;
}

// Each scan's rename can win this race once, but scans that run back to back (several scanners,
// or one in a loop) can win it once each, so the bound is generous: it only keeps a peer that
// rewrites without end from holding us in the loop.
constexpr int kMaxOpenAttempts = 4096;

// Opens the registry (never through a symbolic link; O_NONBLOCK so that a FIFO planted under
// its name cannot block the open; created for its owner alone, since whoever can write it can
// name segments for us to unlink) and takes the exclusive flock. The file is checked before
// the lock too, so that a file someone else owns, and may keep locked, never makes us wait.
std::variant<LockedFile, FileFailure> open_locked(const std::string& path, int flags, Use use, const LockWait& wait) {
    for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
        LockedFile file{.fd = UniqueFd(open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600))};
        if (!file.fd) {
            if (errno == ELOOP) return refused(ELOOP, "refusing a registry file that is a symbolic link");
            return failed(errno);
        }
        if (fstat(file.fd.get(), &file.status) != 0) return failed(errno);
        if (auto refusal = check_trusted(file.status, use)) return *std::move(refusal);
        const int error_number = lock_exclusive(file.fd.get(), file.status, path, wait, file.lock);
        if (error_number == ESTALE) continue;  // renamed over while we waited: open it again
        if (error_number != 0) return lock_failure(error_number);
        if (fstat(file.fd.get(), &file.status) != 0) return failed(errno);
        if (auto refusal = check_trusted(file.status, use)) return *std::move(refusal);
        if (path_names(path, file.status)) return file;
    }
    return failed(EAGAIN);
}

// --- Reading and writing whole buffers --------------------------------------------------------

std::optional<std::string> read_all(int fd) {
    std::string content;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) return content;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

// Returns 0 or the errno of the write that failed.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// --- Appending ----------------------------------------------------------------------------

// A line left without its "\n" (a writer that died mid-line, a hand edit) would swallow ours.
bool ends_mid_line(int fd, off_t size) {
    char last = '\n';
    return size > 0 && pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

// One write() of the whole line, normally. Should the kernel take only part of it (a signal, a
// full disk), the rest follows under the same lock, so other appenders still see whole lines;
// if the rest cannot be written, the part that was is cut off again.
void append_line(const std::string& path, std::string line, const LockWait& wait) {
    auto opened = open_locked(path, O_RDWR | O_APPEND | O_CREAT, Use::append, wait);
    if (auto* failure = std::get_if<FileFailure>(&opened)) {
        throw RegistryError(failure->error_number, failure->message, path);
    }
    auto& file = std::get<LockedFile>(opened);
    if (ends_mid_line(file.fd.get(), file.status.st_size)) line.insert(line.begin(), '\n');
    if (const int error_number = write_all(file.fd.get(), line)) {
        (void)ftruncate(file.fd.get(), file.status.st_size);
        throw RegistryError(error_number, errno_text(error_number), path);
    }
    if (file.close() != 0 && errno != EINTR) {
        throw RegistryError(errno, errno_text(errno), path);
    }
}

// --- Segments -----------------------------------------------------------------------------

// Where the segments live: shm_open("/name") opens kShmDirectory + "/name".
constexpr std::string_view kShmDirectory = "/dev/shm";

// Unlinks the segment if it is a regular file of ours. Only a name that lstat shows to be a
// regular file is opened, and never so as to block or follow a link: anything else is passed
// over like a segment that cannot be opened. The check and the unlink are two steps, but in the
// sticky /dev/shm only its owner (or we) can replace a segment between them.
bool remove_owned_segment(const std::string& os_name) {
    const std::string path = std::string(kShmDirectory) + os_name;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    UniqueFd segment(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!segment) return false;
    if (fstat(segment.get(), &status) != 0) return false;
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) return false;
    segment.close();
    return shm_unlink(os_name.c_str()) == 0;
}

// kill(pid, 0) succeeds for a live process and fails with EPERM for one we may not signal:
// only ESRCH shows that no such process exists. 0 and negative values address process groups,
// so a pid outside 1..INT_MAX proves nothing and is never passed on.
bool known_dead(std::uint64_t pid) {
    if (pid < 1 || pid > static_cast<std::uint64_t>(INT_MAX)) return false;
    return kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// --- Reading the registry -----------------------------------------------------------------

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return false;
        }
        i += length;
    }
    return true;
}

// The file's lines up to the first that is not UTF-8, each without its "\n" or "\r\n", and the
// text from that line on.
struct RegistryLines {
    std::vector<std::string_view> lines;
    std::string_view unread;
};

RegistryLines split_lines(std::string_view content) {
    RegistryLines result;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        if (!is_utf8(line)) {
            result.unread = content;
            break;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        result.lines.push_back(line);
        content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    }
    return result;
}

// The segments that records among the unread lines name: they stay in the file, so their
// segments must stay too.
void protect_unread(std::string_view unread, std::set<std::string>& protected_names) {
    while (!unread.empty()) {
        const std::size_t end = unread.find('\n');
        const auto parsed = parse_record_line(unread.substr(0, end));
        if (const auto* record = std::get_if<AllocRecord>(&parsed)) {
            if (auto os_name = segment_os_name(record->name)) protected_names.insert(*std::move(os_name));
        }
        unread = end == std::string_view::npos ? std::string_view{} : unread.substr(end + 1);
    }
}

// --- The scan -----------------------------------------------------------------------------

struct Sorted {
    std::vector<AllocRecord> kept;
    std::vector<AllocRecord> dropped;
    std::set<std::string> protected_names;  // OS names of kept records
};

// Sorts each record into kept or dropped, adding the sentinel warnings to the report.
Sorted sort_records(const std::vector<std::string_view>& lines, const ProcessSnapshot& snapshot, ScanReport& report) {
    const auto self = static_cast<std::uint64_t>(getpid());
    // A table that does not list us comes from another pid namespace or is broken.
    const bool snapshot_trusted = snapshot.pids.contains(self);
    Sorted sorted;
    for (const std::string_view line : lines) {
        ++report.lines_read;
        auto parsed = parse_record_line(line);
        auto* record = std::get_if<AllocRecord>(&parsed);
        if (record == nullptr) continue;
        const bool listed = record->pid == self || snapshot.pids.contains(record->pid);
        if (listed && record->pid == kSentinelPid) {
            report.lines.push_back({.stream = Stream::Stdout,
                                    .text = "[ZelvoCore] WARNING: PID " + std::to_string(kSentinelPid) +
                                            " is ALIVE according to " + snapshot.source + "!"});
        }
        if (!listed && snapshot_trusted && known_dead(record->pid)) {
            if (report.records_dropped < INT32_MAX) ++report.records_dropped;
            sorted.dropped.push_back(std::move(*record));
            continue;
        }
        if (auto os_name = segment_os_name(record->name)) sorted.protected_names.insert(*std::move(os_name));
        ++report.records_kept;
        sorted.kept.push_back(std::move(*record));
    }
    return sorted;
}

void remove_dead_segments(const Sorted& sorted, ScanReport& report) {
    std::set<std::string> tried;
    for (const AllocRecord& record : sorted.dropped) {
        auto os_name = segment_os_name(record.name);
        if (!os_name || sorted.protected_names.contains(*os_name)) continue;
        if (!tried.insert(*os_name).second) continue;
        if (remove_owned_segment(*os_name)) report.segments_removed.push_back(*std::move(os_name));
    }
}

// --- Rewriting ----------------------------------------------------------------------------

// A rewrite writes beside the registry, to a temporary file named for its writer
// (".zelvo_memory_registry.jsonl.<pid>.XXXXXX"), so that what a writer killed mid-rewrite left
// behind can be told by its writer's death.
std::string temporary_template(const std::string& path) { return path + "." + std::to_string(getpid()) + ".XXXXXX"; }

// The writer's pid in the name of a rewrite's temporary file; nullopt for any other name.
std::optional<std::uint64_t> temporary_writer(std::string_view name) {
    const std::string prefix = std::string(kRegistryFileName) + ".";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view pid = name.substr(0, dot), unique = name.substr(dot + 1);
    const auto alphanumeric = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (unique.size() != 6 || !std::all_of(unique.begin(), unique.end(), alphanumeric)) return std::nullopt;
    std::uint64_t writer = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), writer);
    if (pid.empty() || error != std::errc{} || end != pid.data() + pid.size()) return std::nullopt;
    return writer;
}

// Removes the temporary files of rewrites whose writer is gone. It runs under the registry's
// lock, which every rewrite holds, so no rewrite of ours is in progress; still only a file whose
// writer is proven dead goes, and only a regular file of the effective user.
void remove_leftovers(const std::string& directory) {
    DIR* folder = opendir(directory.empty() ? "." : directory.c_str());
    if (folder == nullptr) return;
    while (const dirent* entry = readdir(folder)) {
        const auto writer = temporary_writer(entry->d_name);
        if (!writer || !known_dead(*writer)) continue;
        struct stat status {};
        if (fstatat(dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(status.st_mode) && status.st_uid == geteuid()) (void)unlinkat(dirfd(folder), entry->d_name, 0);
    }
    closedir(folder);
}

// Writes the new content to a temporary file and renames it over the registry. Returns 0 or the
// errno of the step that failed, after which the original is untouched.
int replace_registry(const std::string& path, const struct stat& original, std::string_view content) {
    std::string temporary = temporary_template(path);
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return errno;
    int error_number = write_all(fd.get(), content);
    if (error_number == 0 && fchown(fd.get(), static_cast<uid_t>(-1), original.st_gid) != 0) {
        // Only root or a member of the group may give the file its group back; elsewhere it takes
        // the group that a file created here gets, as the first one did.
    }
    if (error_number == 0 && fchmod(fd.get(), original.st_mode & 0777) != 0) error_number = errno;
    if (error_number == 0 && fsync(fd.get()) != 0) error_number = errno;
    if (error_number == 0 && fd.close() != 0) error_number = errno;
    if (error_number == 0 && rename(temporary.c_str(), path.c_str()) != 0) error_number = errno;
    if (error_number != 0) unlink(temporary.c_str());
    return error_number;
}

void rewrite(const std::string& path, const LockedFile& file, const Sorted& sorted, std::string_view unread, ScanReport& report) {
    report.lines.push_back({.text = "[ZelvoCore] Registry GC: " + std::to_string(report.lines_read) + " lines read, " +
                                    std::to_string(report.records_kept) + " kept (" + std::to_string(report.records_dropped) +
                                    " dropped). Rewriting..."});
    std::string content;
    for (const AllocRecord& record : sorted.kept) content += record_line(record);
    content += unread;
    if (const int error_number = replace_registry(path, file.status, content)) {
        report.outcome = ScanOutcome::RewriteFailed;
        report.lines.push_back({.text = "[ZelvoCore] Cleanup ERROR: Failed to create reg file: " + errno_text(error_number)});
        return;
    }
    report.outcome = ScanOutcome::Rewritten;
    report.lines.push_back({.text = "[ZelvoCore] Cleanup SUCCESS. File rewritten."});
}

// --- Cleanup's records ------------------------------------------------------------------------

// Rewrites the registry without this process's records of `session` under `names`. Returns why
// they could not be taken out, if they could not; a missing file holds none. Cleanup rewrites
// only the lines it appended, so it trusts what an append trusts.
std::optional<FileFailure> remove_own_records(const std::string& directory, std::string_view session,
                                              const std::set<std::string>& names, const LockWait& wait) {
    const std::string path = registry_path(directory);
    auto opened = open_locked(path, O_RDONLY, Use::append, wait);
    if (const auto* failure = std::get_if<FileFailure>(&opened)) {
        if (failure->kind == FileFailure::Kind::Missing) return std::nullopt;
        return *failure;
    }
    const auto& file = std::get<LockedFile>(opened);
    remove_leftovers(directory);
    const std::optional<std::string> content = read_all(file.fd.get());
    if (!content) return failed(errno);
    const auto rest = without_own_records(*content, static_cast<std::uint32_t>(getpid()), session, names);
    if (!rest) return std::nullopt;
    if (const int error_number = replace_registry(path, file.status, *rest)) return failed(error_number);
    return std::nullopt;
}

ScanOutcome outcome_of(const FileFailure& failure) {
    switch (failure.kind) {
    case FileFailure::Kind::Missing:
        return ScanOutcome::NoRegistry;
    case FileFailure::Kind::Refused:
        return ScanOutcome::Refused;
    case FileFailure::Kind::OpenToOthers:
        return ScanOutcome::OpenToOthers;
    case FileFailure::Kind::Unlocked:
        return ScanOutcome::Unlocked;
    case FileFailure::Kind::Failed:
        break;
    }
    return ScanOutcome::Unreadable;
}

bool all_digits(const char* text) {
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

}  // namespace

ProcessSnapshot snapshot_processes() {
    ProcessSnapshot snapshot{.source = "/proc"};
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return snapshot;
    while (const dirent* entry = readdir(proc)) {
        if (all_digits(entry->d_name)) snapshot.pids.insert(std::strtoull(entry->d_name, nullptr, 10));
    }
    closedir(proc);
    return snapshot;
}

std::optional<std::string> segment_os_name(std::string_view name) {
    if (name.starts_with('/')) name.remove_prefix(1);
    if (name.empty() || name.size() > NAME_MAX || name == "." || name == "..") return std::nullopt;
    if (name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return std::nullopt;
    return "/" + std::string(name);
}

ScanReport scan_zombies(const std::string& directory, const SnapshotSource& snapshot, const LockWait& wait) {
    ScanReport report;
    const std::string path = registry_path(directory);
    auto opened = open_locked(path, O_RDONLY, Use::scan, wait);
    if (const auto* failure = std::get_if<FileFailure>(&opened)) {
        report.outcome = outcome_of(*failure);
        if (report.outcome == ScanOutcome::OpenToOthers) {
            report.lines.push_back(
                {.text = "[ZelvoCore] WARNING: Registry file " + path + " is writable by other users: no segment removed."});
        }
        if (report.outcome == ScanOutcome::Unlocked) {
            report.lines.push_back({.text = "[ZelvoCore] Registry GC skipped: " + path + ": " + failure->message});
        }
        return report;
    }
    const auto& file = std::get<LockedFile>(opened);
    remove_leftovers(directory);
    const std::optional<std::string> content = read_all(file.fd.get());
    if (!content) {
        report.outcome = ScanOutcome::Unreadable;
        return report;
    }
    const RegistryLines lines = split_lines(*content);
    Sorted sorted = sort_records(lines.lines, snapshot ? snapshot() : snapshot_processes(), report);
    protect_unread(lines.unread, sorted.protected_names);
    remove_dead_segments(sorted, report);
    if (report.records_dropped > 0 || report.records_kept < report.lines_read) {
        rewrite(path, file, sorted, lines.unread, report);
    } else {
        report.outcome = ScanOutcome::NothingToDo;
        report.lines.push_back({.text = "[ZelvoCore] Registry GC: No cleanup needed. All records alive?"});
    }
    return report;
}

std::optional<std::string> without_own_records(std::string_view content, std::uint32_t pid, std::string_view session,
                                               const std::set<std::string>& names) {
    std::string rest;
    bool removed = false;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        const std::string_view line = content.substr(0, end == std::string_view::npos ? end : end + 1);
        content.remove_prefix(line.size());
        std::string_view text = line;
        if (text.ends_with('\n')) text.remove_suffix(1);
        const auto parsed = parse_record_line(text);
        const auto* record = std::get_if<AllocRecord>(&parsed);
        if (record != nullptr && record->pid == pid && record->session == session && names.contains(record->name)) {
            removed = true;
        } else {
            rest += line;
        }
    }
    if (!removed) return std::nullopt;
    return rest;
}

MemoryRegistry::MemoryRegistry(std::string session_id, std::string directory, LockWait wait)
    : session_id_(std::move(session_id)), directory_(std::move(directory)), wait_(std::move(wait)) {}

void MemoryRegistry::log_allocation(std::string_view name, std::uint64_t size) {
    try {
        auto allocations = allocations_.lock();
        allocations->insert_or_assign(std::string(name), size);
    } catch (const PoisonedLock&) {
        // The notes may be half changed; the record in the file is what other processes need.
    }
    const AllocRecord record{
        .name = std::string(name), .pid = static_cast<std::uint32_t>(getpid()), .session = session_id_, .size = size, .ts = 0.0};
    append_line(registry_path(directory_), record_line(record), wait_);
}

CleanupReport MemoryRegistry::cleanup() {
    CleanupReport report;
    std::set<std::string> names;
    try {
        auto allocations = allocations_.lock();
        for (const auto& [name, size] : *allocations) {
            names.insert(name);
            auto os_name = segment_os_name(name);
            if (os_name && remove_owned_segment(*os_name)) report.segments_removed.push_back(*std::move(os_name));
        }
    } catch (const PoisonedLock&) {
        return report;  // nothing here can be trusted to name our segments
    }
    // The records go too, or a scan after this process has ended would take a segment that a
    // later process makes under one of these names. Outside the mutex: this waits for the file.
    if (names.empty()) return report;
    if (const auto failure = remove_own_records(directory_, session_id_, names, wait_)) {
        report.lines.push_back({.text = "[ZelvoCore] Cleanup could not remove its records from " + registry_path(directory_) +
                                        ": " + failure->message});
    }
    return report;
}

ScanReport MemoryRegistry::scan_zombies(const SnapshotSource& snapshot) const {
    return shm::scan_zombies(directory_, snapshot, wait_);
}

std::map<std::string, std::uint64_t> MemoryRegistry::allocations() {
    try {
        return *allocations_.lock();
    } catch (const PoisonedLock&) {
        return {};
    }
}

}  // namespace zelvo::shm
