// Files: an owning handle with explicit invalid value, opened the ways the
// rest of the system needs (shared reading, creating, appending to logs).
// Paths are UTF-8; wide Windows paths are converted with platform/text.h.
// Failures come back as false / empty results; last_error() keeps the
// system's error number of the last failed call for log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace qvr::platform {

enum class SeekFrom { Begin, Current, End };

class File { // movable, not copyable
public:
    File() = default; // invalid

    // Existing file, reading only. Other openers may read and write at the same
    // time (always so on POSIX; the name keeps the intent visible at the call).
    static File open_read_shared(const std::string& path);
    // Existing file, reading and writing.
    static File open_read_write(const std::string& path);
    // Opens a file for reading and writing, creating it when missing and
    // keeping its content (log files that every run appends to).
    static File open_or_create(const std::string& path);
    // Creates a new empty file for reading and writing, replacing one that exists.
    static File create(const std::string& path);
    // Creates a new empty file for reading and writing; fails (EEXIST) when
    // the name exists already, so two creators never share one file.
    static File create_new(const std::string& path);
    // Opens a file that several processes append to at once (a shared log):
    // every write lands at the then current end in one step, so the texts of
    // different writers never overwrite or split each other, also right after
    // another process cut the file. With `create` a missing file is created.
    static File open_append(const std::string& path, bool create = false);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool valid() const { return fd_ >= 0; }
    void close();
    // The system error number of the last failure (also of a failed open: an
    // invalid File returned by open_* carries it); 0 when none.
    int last_error() const { return error_; }

    std::optional<std::uint64_t> size();
    // Moves the file position; the new position, or empty on failure
    // (a position before the start fails).
    std::optional<std::uint64_t> seek(std::int64_t offset, SeekFrom from = SeekFrom::Begin);
    std::optional<std::uint64_t> position() { return seek(0, SeekFrom::Current); }
    // Reads up to `size` bytes; the count read (0 at the end), or empty on failure.
    std::optional<std::size_t> read(void* buffer, std::size_t size);
    // Reads exactly `size` bytes; false on failure or when the file ends first.
    bool read_exact(void* buffer, std::size_t size);
    // Writes all `size` bytes; false when not all of them could be written.
    bool write(const void* buffer, std::size_t size);
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    // Pushes written data to the storage device.
    bool flush();
    // Cuts or extends the file to `size` bytes.
    bool truncate(std::uint64_t size);
    // Last modification time, seconds since 1970-01-01 UTC.
    std::optional<std::int64_t> modification_time();

private:
    static File open_with(const std::string& path, int flags);
    bool fail();

    int fd_ = -1;
    int error_ = 0;
};

// Last modification time of the file at `path`: seconds since 1970-01-01 UTC,
// and the same broken down in UTC (utc_from_epoch) or local time.
std::optional<std::int64_t> file_modification_time(const std::string& path);
std::optional<DateTime> file_modification_time_utc(const std::string& path);

// Sets the modification time (seconds since 1970-01-01 UTC); for tests and
// tools that stamp files.
bool set_file_modification_time(const std::string& path, std::int64_t seconds);

// Size of the file at `path`; empty when it cannot be read (or is a folder).
std::optional<std::uint64_t> file_size(const std::string& path);

// Whole-file helpers for small files (parameter and settings files).
// read_file refuses files larger than `max_size`.
std::optional<std::string> read_file(const std::string& path,
                                     std::size_t max_size = 64u * 1024u * 1024u);
// Replaces the file atomically: writes a unique `<path>.tmpXXXXXX` in the
// same folder, syncs it, renames it over `path` and syncs the folder. A crash
// at any point leaves either the old or the new content under `path` (and
// possibly a stray temporary file); on failure the temporary file is removed
// and the old content stays. A replaced file keeps its permission bits.
bool write_file_atomic(const std::string& path, const std::string& content);

} // namespace qvr::platform
