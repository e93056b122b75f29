// The shared-memory registry: a trail of segments in a JSON-lines file, the scan that removes
// the segments of dead processes, and the cleanup of the segments one registry logged.
//
// Every process of the host that creates a named segment appends one record (registry_codec.hpp)
// to ".zelvo_memory_registry.jsonl" in a shared folder. A process may die without unlinking its
// segments, and a segment outlives its creator, so any process can later scan the file, unlink
// the segments of records whose process is gone, and rewrite the file without those records.
//
// Several processes use the file at once, so:
// - an append is one write() of one whole line on an O_APPEND descriptor, under an exclusive
//   flock; should the kernel take only part of it, the rest follows under the same lock, and if
//   the rest cannot be written the part that was is cut off again, so no line is ever torn;
// - the scan holds the same flock from its read to its rewrite, so no append falls between the
//   two and is lost;
// - the flock is waited for in the kernel's queue (registry_lock.hpp), so a peer that only
//   appends or scans hands it on as soon as its work is done, however often peers take it; the
//   wait is bounded only by kLockPatience, far above any such hold, so that a process that keeps
//   the file locked (stopped, or hostile) makes an append fail with ETIMEDOUT, a cleanup leave
//   its records, and a scan skip its work, instead of waiting for ever. The caller gives the
//   LockWait that waits (the binding's releases the interpreter lock meanwhile and checks for
//   signals);
// - a rewrite (the scan's, or cleanup's removal of its own records) goes to a temporary file in
//   the same folder that is renamed over the registry, so a failure at any step leaves the
//   original whole, with its permission bits and, where the process may give it, its group.
//   Because the rename swaps the inode, a process that was waiting for the lock on the old inode
//   finds, once it has the lock, that the path names another file, and opens it again. The
//   temporary file's name tells its writer's pid, so that a scan or a cleanup, under the lock,
//   removes those of writers that died mid-rewrite.
//
// A record names a segment by a name that its owner may use again: so cleanup() takes its records
// out of the file along with its segments, or a scan after the owner's exit would find a dead
// process's record naming the segment that a later process made under the same name, and unlink
// it. A crashed owner's records stay until the next scan, which is why a host builds its registry
// (and so scans) before it creates segments.
//
// The file is named by a path in a folder that others may be able to write to, and it decides
// which segments get unlinked, so it is trusted only when it is a regular file owned by the
// effective user and has no other name (a second hard link may be someone else's file), opened
// without following a symbolic link; and a scan removes nothing through a file that group or
// others may write, since they could have appended a dead process's record naming a live segment
// of ours. Removing a segment is the one destructive step and is guarded on every side: its
// process must be proven dead (kill(pid, 0) failing with ESRCH; a pid outside 1..INT_MAX never
// reaches kill, where 0 and negative values mean process groups), no record that stays in the
// file may name it, its name must be a single path component, and the segment must be a regular
// file owned by the effective user, opened only after lstat says it is one and never so as to
// block or follow a link (glibc's shm_open blocks on a FIFO planted under the name). A
// process-table snapshot that does not even list the scanning process is not trusted to prove
// anything dead.
//
// The scan prints nothing itself: it returns its report lines, each tagged with the stream it
// belongs on, and the caller writes them.
#pragma once

#include "base/sync.hpp"
#include "shm_registry/registry_lock.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zelvo::shm {

inline constexpr std::string_view kRegistryFileName = ".zelvo_memory_registry.jsonl";

// A record of this pid that the process table lists alive earns a warning line: no real
// process has it, so something fakes the table.
inline constexpr std::uint32_t kSentinelPid = 99999999;

// The registry file could not be opened, locked or written. error_number() is the errno of the
// failing call (or the one chosen for a refused file: ELOOP for a symbolic link, EMLINK for a
// file with more than one hard link, EPERM for a file owned by someone else, EINVAL for a file
// that is not regular; ETIMEDOUT when its lock was not had in time); what() is the text to
// show, path() the file.
class RegistryError : public std::runtime_error {
public:
    RegistryError(int error_number, const std::string& message, std::string path)
        : std::runtime_error(message), error_number_(error_number), path_(std::move(path)) {}

    int error_number() const noexcept { return error_number_; }
    const std::string& path() const noexcept { return path_; }

private:
    int error_number_;
    std::string path_;
};

// --- Process table --------------------------------------------------------------------------

struct ProcessSnapshot {
    std::string source;  // named in the sentinel warning
    std::unordered_set<std::uint64_t> pids;
};

// The process ids listed in /proc at this moment; an empty set when /proc cannot be read.
ProcessSnapshot snapshot_processes();

using SnapshotSource = std::function<ProcessSnapshot()>;

// --- Segment names ----------------------------------------------------------------------------

// The name that shm_open and shm_unlink take for a registered name: one leading "/" added to a
// name without one. Only a single path component qualifies: an optional leading "/", then 1 to
// 255 bytes (NAME_MAX) with no "/" and no NUL, and not "." or "..". Anything else has no
// segment name, and the registry never touches it.
std::optional<std::string> segment_os_name(std::string_view name);

// --- Zombie scan ----------------------------------------------------------------------------

enum class Stream { Stdout, Stderr };

struct ReportLine {
    Stream stream = Stream::Stderr;
    std::string text;  // without its newline
};

enum class ScanOutcome {
    NoRegistry,     // no file: nothing to do, nothing to say
    Refused,        // a symbolic link, not a regular file, linked twice or owned by another: untouched
    OpenToOthers,   // group or others may write it: untouched, and a warning line names it
    Unreadable,     // it could not be opened or read: untouched
    Unlocked,       // its lock could not be had (in time): untouched, and a line says why
    NothingToDo,    // every line is a record that stays
    Rewritten,      // rewritten without dead processes' records and lines that are no records
    RewriteFailed,  // the rewrite failed and the original stayed
};

struct ScanReport {
    ScanOutcome outcome = ScanOutcome::NoRegistry;
    std::uint64_t lines_read = 0;
    std::uint64_t records_kept = 0;
    std::int32_t records_dropped = 0;           // records of dead processes (saturates)
    std::vector<std::string> segments_removed;  // the OS names unlinked, in file order
    std::vector<ReportLine> lines;              // to print in this order, each on its stream
};

// Scans the registry in `directory` (empty: the current working directory), as the opening
// comment tells. Lines are read up to the first one that is not UTF-8; that line and all after
// it are neither counted nor examined, and a rewrite copies them unchanged after the kept
// records, where records among them still protect the segments they name. The snapshot is
// taken once, after the file is locked; an empty source means snapshot_processes. A record is
// dropped only when its process is proven dead, so records of pids that cannot be proven dead
// (0, above INT_MAX, or any pid under an untrusted snapshot) stay. A lock that is not had within
// kLockPatience skips the scan with one line naming the file and the reason. Throws nothing but
// what `wait` throws and std::bad_alloc.
ScanReport scan_zombies(const std::string& directory, const SnapshotSource& snapshot = snapshot_processes,
                        const LockWait& wait = wait_for_lock);

// --- Cleanup -----------------------------------------------------------------------------------

struct CleanupReport {
    std::vector<std::string> segments_removed;  // the OS names unlinked, in name order
    std::vector<ReportLine> lines;              // to print, each on its stream
};

// The registry's content without the records that process `pid` logged for `session` under one
// of `names`; every other line, records of other sessions and lines that are no records
// included, stays exactly as it was. nullopt when no line is such a record.
std::optional<std::string> without_own_records(std::string_view content, std::uint32_t pid, std::string_view session,
                                               const std::set<std::string>& names);

// --- The registry -------------------------------------------------------------------------

// One session's view of the registry file, with the segments it logged itself. The Python
// constructor runs scan_zombies(directory) first and prints its report, then builds this.
// An empty directory means the current working directory, looked up again at each use; `wait`
// is how its operations wait for the file's lock. No operation holds the allocations' mutex
// while it waits for the file's lock.
class MemoryRegistry {
public:
    explicit MemoryRegistry(std::string session_id, std::string directory = {}, LockWait wait = wait_for_lock);

    MemoryRegistry(const MemoryRegistry&) = delete;
    MemoryRegistry& operator=(const MemoryRegistry&) = delete;

    const std::string& session_id() const noexcept { return session_id_; }

    // Notes name -> size (a later size replaces an earlier one) and appends the record of this
    // process to the file, creating it when missing. Throws RegistryError when the file cannot
    // be opened, locked or written, and what the wait throws; the name stays noted. After an
    // internal fault poisoned the allocations the record is still written, but the name is not
    // noted.
    void log_allocation(std::string_view name, std::uint64_t size);

    // Unlinks every noted segment that has a segment name and is owned by the effective user,
    // in name order, skipping silently those that cannot be opened; then, no longer holding the
    // allocations' mutex, takes out of the file, under its lock, this process's records of this
    // session for every noted name, whether its segment was still there or not. The notes stay,
    // so a second call finds nothing left to remove. Does nothing once the allocations are
    // poisoned. Callers run it in their last steps, so it reports rather than throws: when the
    // file is there but cannot be opened, locked, read or rewritten, its records stay and one
    // line names the file and the reason. Throws only what the wait throws and std::bad_alloc.
    CleanupReport cleanup();

    ScanReport scan_zombies(const SnapshotSource& snapshot = snapshot_processes) const;

    // The noted allocations, by name; empty once poisoned.
    std::map<std::string, std::uint64_t> allocations();

private:
    std::string session_id_;
    std::string directory_;
    LockWait wait_;
    Guarded<std::map<std::string, std::uint64_t>> allocations_{LockName{"registry allocations"}};
};

}  // namespace zelvo::shm
