// Files on POSIX. Every descriptor is opened close-on-exec so started child
// processes never inherit our files.
#include "platform/file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.h"

namespace qvr::platform {

// Shared by every open variant: an empty path fails as ENOENT without a system call, EINTR is
// retried, and on failure fd_ stays -1 with errno kept in error_. Mode 0666 only matters with
// O_CREAT and is reduced by the umask.
File File::open_with(const std::string& path, int flags) {
    File f;
    if (path.empty()) {
        f.error_ = ENOENT;
        return f;
    }
    do {
        f.fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (f.fd_ < 0 && errno == EINTR);
    if (f.fd_ < 0) {
        f.error_ = errno;
        return f;
    }
    // Opening a folder for reading succeeds on POSIX; as a file it is useless.
    struct stat st {};
    if (::fstat(f.fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(f.fd_);
        f.fd_ = -1;
        f.error_ = EISDIR;
    }
    return f;
}

File File::open_read_shared(const std::string& path) {
    return open_with(path, O_RDONLY);
}
File File::open_read_write(const std::string& path) {
    return open_with(path, O_RDWR);
}
File File::open_or_create(const std::string& path) {
    return open_with(path, O_RDWR | O_CREAT);
}
File File::create(const std::string& path) {
    return open_with(path, O_RDWR | O_CREAT | O_TRUNC);
}
// O_EXCL makes this fail with EEXIST when the path already exists, so only one caller can create
// it.
File File::create_new(const std::string& path) {
    return open_with(path, O_RDWR | O_CREAT | O_EXCL);
}
File File::open_append(const std::string& path, bool create) {
    return open_with(path, O_RDWR | O_APPEND | (create ? O_CREAT : 0));
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::exchange(other.error_, 0)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::exchange(other.error_, 0);
    }
    return *this;
}

File::~File() {
    close();
}

void File::close() {
    if (fd_ >= 0) {
        // No retry on EINTR: on Linux the descriptor is released either way.
        ::close(fd_);
        fd_ = -1;
    }
}

// Records errno, or EBADF when there is no descriptor and errno would come from nothing; always
// returns false, so failing paths can end with return fail().
bool File::fail() {
    error_ = valid() ? errno : EBADF;
    return false;
}

std::optional<std::uint64_t> File::size() {
    struct stat st {};
    if (!valid() || ::fstat(fd_, &st) != 0) {
        fail();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> File::seek(std::int64_t offset, SeekFrom from) {
    // Any SeekFrom other than Begin or Current is taken as End.
    const int whence = from == SeekFrom::Begin     ? SEEK_SET
                       : from == SeekFrom::Current ? SEEK_CUR
                                                   : SEEK_END;
    if (!valid()) {
        fail();
        return std::nullopt;
    }
    const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) {
        fail();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(pos);
}

std::optional<std::size_t> File::read(void* buffer, std::size_t size) {
    if (!valid()) {
        fail();
        return std::nullopt;
    }
    // Caps the request because read reports its count as ssize_t; a partial read is returned as it
    // is.
    if (size > SSIZE_MAX) {
        size = SSIZE_MAX;
    }
    ssize_t n;
    do {
        n = ::read(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fail();
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

// Loops over read until size bytes arrived; a zero-byte read means end of file and returns false
// with error_ cleared to 0, so a caller tells a short file from an I/O error by error_. Bytes
// already read stay in buffer.
bool File::read_exact(void* buffer, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const auto n = read(p, size);
        if (!n) {
            return false;
        }
        if (*n == 0) {
            error_ = 0;
            return false; // ended early
        }
        p += *n;
        size -= *n;
    }
    return true;
}

bool File::write(const void* buffer, std::size_t size) {
    if (!valid()) {
        return fail();
    }
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size > SSIZE_MAX ? SSIZE_MAX : size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail();
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool File::flush() {
    // fsync writes both data and metadata to the device.
    if (!valid() || ::fsync(fd_) != 0) {
        return fail();
    }
    return true;
}

bool File::truncate(std::uint64_t size) {
    if (!valid() || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        return fail();
    }
    return true;
}

std::optional<std::int64_t> File::modification_time() {
    struct stat st {};
    if (!valid() || ::fstat(fd_, &st) != 0) {
        fail();
        return std::nullopt;
    }
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::optional<std::int64_t> file_modification_time(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::optional<DateTime> file_modification_time_utc(const std::string& path) {
    const auto seconds = file_modification_time(path);
    if (!seconds) {
        return std::nullopt;
    }
    return utc_from_epoch(*seconds);
}

bool set_file_modification_time(const std::string& path, std::int64_t seconds) {
    // The first entry is the access time, left unchanged by UTIME_OMIT; the second sets the
    // modification time to the given whole second.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::optional<std::uint64_t> file_size(const std::string& path) {
    struct stat st {};
    // A folder counts as having no size.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// Reads in 16 KiB chunks until end of file and gives nullopt as soon as the content would pass
// max_size, e.g. max_size 20000 fails on the second chunk of a 30000-byte file, since 16384 +
// 13616 > 20000.
std::optional<std::string> read_file(const std::string& path, std::size_t max_size) {
    File f = File::open_read_shared(path);
    if (!f.valid()) {
        return std::nullopt;
    }
    std::string content;
    char chunk[16384];
    for (;;) {
        const auto n = f.read(chunk, sizeof chunk);
        if (!n) {
            return std::nullopt;
        }
        if (*n == 0) {
            return content;
        }
        if (content.size() + *n > max_size) {
            return std::nullopt;
        }
        content.append(chunk, *n);
    }
}

bool write_file_atomic(const std::string& path, const std::string& content) {
    // A path ending in '/' names a folder, which a file cannot replace.
    if (path.empty() || path.back() == '/') {
        return false;
    }
    // A unique name per writer, so two processes replacing the same file at
    // once each rename a whole file of their own; the last rename wins.
    std::string temp = path + ".tmpXXXXXX";
    // mkostemp swaps the six X's for a unique suffix and creates that file exclusively.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat old {};
    // The new file takes the old file's permission bits, or 0644 when none exists, so replacing a
    // file keeps its mode.
    const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0;
    const char* p = content.data();
    std::size_t left = content.size();
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write with data left counts as failure, so the loop cannot spin.
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // fsync before rename makes the content durable before it appears under path; close runs even
    // when an earlier step failed.
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        // Keeps the failing step's errno for the caller across unlink.
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    // Make the rename itself durable; a failure here cannot undo it.
    const std::string parent = parent_folder(path);
    // A bare file name lives in the current folder.
    const char* folder = parent.empty() ? "." : parent.c_str();
    const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace qvr::platform
