/*
 * Wraps one descriptor opened in append mode, so each write lands at the current end of the file,
 * with size, truncate and an fdatasync flush around it. open reports failure through an object
 * whose fd_ is -1 and whose error_ holds errno, and every failing method likewise stores errno in
 * error_. Moves hand over both fields and leave the source at -1 with error 0, so its destructor
 * closes nothing.
 */
#include "platform/append_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qvr::platform {

AppendFile AppendFile::open(const std::string& path, bool create) {
    AppendFile file;
    // O_APPEND makes the kernel move to the end before every write, even when another process
    // appended meanwhile.
    int flags = O_RDWR | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
    do {
        file.fd_ = ::open(path.c_str(), flags, 0666);
    } while (file.fd_ < 0 && errno == EINTR);
    file.error_ = file.fd_ < 0 ? errno : 0;
    return file;
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::exchange(other.error_, 0)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::exchange(other.error_, 0);
    }
    return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool AppendFile::append(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    // write may take fewer bytes than asked; the loop advances p past what was taken and sends the
    // rest, retrying after signal interruptions.
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = errno;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::uint64_t> AppendFile::size() {
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        error_ = errno;
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

bool AppendFile::truncate(std::uint64_t size) {
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

bool AppendFile::flush() {
    if (fdatasync(fd_) != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

}  // namespace qvr::platform
