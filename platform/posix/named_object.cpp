#define QVR_PLATFORM_INTERNAL
#include "platform/posix/named_object.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qvr::platform::posix {

namespace {

constexpr off_t kHolderByte = 0;
constexpr off_t kGateByte = 1;
// An opener that loses the race against a closer removing the file starts
// again; more rounds than this mean something else keeps replacing our files.
constexpr int kOpenRounds = 32;

const char* kind_word(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::Memory:
        return "shm";
    case ObjectKind::Mutex:
        return "mutex";
    case ObjectKind::Event:
        return "event";
    }
    return "obj";
}

// Names are free texts (they may hold '\\' or '/'); a file name keeps the
// harmless characters and writes the others as %XX. Very long names keep
// their start and a hash of the whole, so distinct names stay distinct.
std::string escape_name(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-' || c == '.';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    constexpr std::size_t kMaxLength = 200;
    if (out.size() > kMaxLength) {
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
        for (unsigned char c : name) {
            hash = (hash ^ c) * 1099511628211ull;
        }
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
        out.resize(kMaxLength - 17);
        out += tail;
    }
    return out;
}

int record_lock(int fd, short type, off_t byte, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    int rc;
    do {
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc == -1 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// True when `path` still names the file open as `fd` (a closer may have
// removed it, and someone else created a new one, while we waited).
bool still_named(int fd, const std::string& path) {
    struct stat by_fd {};
    struct stat by_path {};
    if (fstat(fd, &by_fd) != 0 || lstat(path.c_str(), &by_path) != 0) {
        return false;
    }
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

std::string named_object_path(ObjectKind kind, const std::string& name) {
    return "/dev/shm/qvr-" + std::to_string(geteuid()) + "-" + kind_word(kind) + "-" +
           escape_name(name);
}

NamedBlock::NamedBlock(NamedBlock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      view_(std::exchange(other.view_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      created_(std::exchange(other.created_, false)),
      path_(std::move(other.path_)) {}

NamedBlock& NamedBlock::operator=(NamedBlock&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
        created_ = std::exchange(other.created_, false);
        path_ = std::move(other.path_);
    }
    return *this;
}

NamedBlock::~NamedBlock() { close(); }

int NamedBlock::open(ObjectKind kind, const std::string& name, std::size_t size, bool create,
                     const std::function<void(void*)>& init) {
    close();
    if (name.empty() || size == 0) {
        return EINVAL;
    }
    const std::string path = named_object_path(kind, name);
    for (int round = 0; round < kOpenRounds; ++round) {
        int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
        int fd = ::open(path.c_str(), flags, 0600);
        if (fd < 0) {
            return errno;
        }
        auto fail = [fd](int error) {
            ::close(fd);
            return error;
        };
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            return fail(errno);
        }
        // Only our own private files: a file of that name planted by another
        // user is not ours to use.
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
            return fail(EACCES);
        }
        if (int error = record_lock(fd, F_WRLCK, kGateByte, true)) {
            return fail(error);
        }
        if (!still_named(fd, path)) {
            ::close(fd);  // drops the gate too
            if (!create) {
                return ENOENT;
            }
            continue;
        }
        bool nobody_holds = record_lock(fd, F_WRLCK, kHolderByte, false) == 0;
        void* view = nullptr;
        if (nobody_holds) {
            if (!create) {
                // A leftover of holders that died: absent. Tidy it away.
                unlink(path.c_str());
                return fail(ENOENT);
            }
            // Truncating to 0 first gives fresh zero pages also when a dead
            // holder's block is reused.
            if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
                int error = errno;
                unlink(path.c_str());
                return fail(error);
            }
            view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (view == MAP_FAILED) {
                int error = errno;
                unlink(path.c_str());
                return fail(error);
            }
            if (init) {
                init(view);
            }
            // Converting our write lock to a read lock is atomic for record locks.
            if (int error = record_lock(fd, F_RDLCK, kHolderByte, false)) {
                munmap(view, size);
                unlink(path.c_str());
                return fail(error);
            }
        } else {
            if (fstat(fd, &st) != 0) {
                return fail(errno);
            }
            if (static_cast<std::size_t>(st.st_size) < size) {
                return fail(EINVAL);
            }
            // With the gate held the holders have read locks only, so this
            // cannot block; EAGAIN would mean a foreign lock on our file.
            if (int error = record_lock(fd, F_RDLCK, kHolderByte, false)) {
                return fail(error);
            }
            view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (view == MAP_FAILED) {
                return fail(errno);
            }
        }
        record_lock(fd, F_UNLCK, kGateByte, false);
        fd_ = fd;
        view_ = view;
        size_ = size;
        created_ = nobody_holds;
        path_ = path;
        return 0;
    }
    return EAGAIN;
}

void NamedBlock::close(bool keep_mapping) {
    if (fd_ < 0) {
        return;
    }
    if (view_ != nullptr && !keep_mapping) {
        munmap(view_, size_);
    }
    // The last holder removes the file, so the name is free again at once.
    if (record_lock(fd_, F_WRLCK, kGateByte, true) == 0 &&
        record_lock(fd_, F_WRLCK, kHolderByte, false) == 0 && still_named(fd_, path_)) {
        unlink(path_.c_str());
    }
    ::close(fd_);  // drops our locks
    fd_ = -1;
    view_ = nullptr;
    size_ = 0;
    created_ = false;
    path_.clear();
}

}  // namespace qvr::platform::posix
