#define QVR_PLATFORM_INTERNAL
#include "platform/posix/named_object.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qvr::platform::posix {

namespace {

constexpr off_t kHolderByte = 0;
constexpr off_t kGateByte = 1;
// An opener that loses the race against a closer removing the file starts
// again; more rounds than this mean something else keeps replacing our files.
constexpr int kOpenRounds = 32;
// Looking for files of dead holders costs a pass over the folder: at the
// first open of a process, then at most this often.
constexpr int kTidyIntervalSeconds = 10;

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
        std::uint64_t hash = 14695981039346656037ull; // FNV-1a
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

bool is_private_folder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The first private folder of: the runtime directory named by
// XDG_RUNTIME_DIR, the user's /run/user/<uid>, then /dev/shm/qvr-<uid>. In the
// first two only the user can create anything, so the qvr folder in them is
// safe; in /dev/shm anyone can create, so the folder is refused unless it is
// ours and closed to everyone else.
std::string find_object_folder(int* error) {
    std::vector<std::string> runtime_dirs;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
        runtime_dirs.emplace_back(xdg);
    }
    runtime_dirs.push_back("/run/user/" + std::to_string(geteuid()));
    for (const std::string& dir : runtime_dirs) {
        struct stat st {};
        if (stat(dir.c_str(), &st) == 0 && is_private_folder(st)) {
            std::string folder = dir + "/qvr";
            if (make_private_folder(folder) == 0) {
                return folder;
            }
        }
    }
    std::string folder = "/dev/shm/qvr-" + std::to_string(geteuid());
    int rc = make_private_folder(folder);
    if (rc == 0) {
        return folder;
    }
    if (error != nullptr) {
        *error = rc;
    }
    return {};
}

// Everything the process keeps about the objects it holds: the folder once
// found, the holdings that exit() tidies, and the time of the last tidy pass.
// Never destroyed: handles in static objects may close after static
// destruction has begun.
struct Holding {
    int fd;
    int opener;
    std::string path;
};

struct ProcessState {
    std::mutex lock;
    std::string folder;
    std::vector<Holding> holdings;
    bool exit_handler = false;
    bool tidied = false;
    int tidy_pid = 0;
    timespec last_tidy{};
};

ProcessState& process_state() {
    static ProcessState* const state = new ProcessState();
    return *state;
}

// At exit(): the objects this process alone still holds (handles that were
// never closed) leave no file behind.
void remove_held_at_exit() {
    ProcessState& state = process_state();
    std::lock_guard guard(state.lock);
    const int self = getpid();
    for (const Holding& h : state.holdings) {
        if (h.opener != self || record_lock(h.fd, F_WRLCK, kGateByte, false) != 0) {
            continue;
        }
        // Our own read lock converts; anyone else's blocks the conversion.
        if (record_lock(h.fd, F_WRLCK, kHolderByte, false) == 0) {
            if (still_named(h.fd, h.path)) {
                unlink(h.path.c_str());
            }
            record_lock(h.fd, F_RDLCK, kHolderByte, false);
        }
        record_lock(h.fd, F_UNLCK, kGateByte, false);
    }
}

void add_holding(int fd, const std::string& path) {
    ProcessState& state = process_state();
    std::lock_guard guard(state.lock);
    if (!state.exit_handler) {
        state.exit_handler = std::atexit(remove_held_at_exit) == 0;
    }
    state.holdings.push_back({fd, static_cast<int>(getpid()), path});
}

void drop_holding(int fd, int opener) {
    ProcessState& state = process_state();
    std::lock_guard guard(state.lock);
    for (auto it = state.holdings.begin(); it != state.holdings.end(); ++it) {
        if (it->fd == fd && it->opener == opener) {
            state.holdings.erase(it);
            return;
        }
    }
}

bool tidy_due() {
    ProcessState& state = process_state();
    std::lock_guard guard(state.lock);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int self = getpid();
    if (state.tidied && state.tidy_pid == self &&
        now.tv_sec - state.last_tidy.tv_sec < kTidyIntervalSeconds) {
        return false;
    }
    state.tidied = true;
    state.tidy_pid = self;
    state.last_tidy = now;
    return true;
}

bool is_object_file_name(const char* name) {
    for (const char* prefix : {"shm-", "mutex-", "event-"}) {
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

int make_private_folder(const std::string& path) {
    if (path.empty()) {
        return EINVAL;
    }
    if (mkdir(path.c_str(), 0700) == 0) {
        // Whatever the umask left: exactly the owner's rights.
        chmod(path.c_str(), 0700);
    } else if (errno != EEXIST) {
        return errno;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return errno;
    }
    return is_private_folder(st) ? 0 : EACCES;
}

std::string named_object_folder(int* error) {
    if (error != nullptr) {
        *error = 0;
    }
    ProcessState& state = process_state();
    std::lock_guard guard(state.lock);
    if (state.folder.empty()) {
        state.folder = find_object_folder(error);
    }
    return state.folder;
}

std::string named_object_path(ObjectKind kind, const std::string& name) {
    std::string folder = named_object_folder();
    if (folder.empty()) {
        return {};
    }
    return folder + "/" + kind_word(kind) + "-" + escape_name(name);
}

int tidy_named_objects() {
    const std::string folder = named_object_folder();
    DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str());
    if (dir == nullptr) {
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = readdir(dir)) {
        if (!is_object_file_name(entry->d_name)) {
            continue;
        }
        const std::string path = folder + "/" + entry->d_name;
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        // Never wait here: a busy gate means someone is opening or closing it.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            record_lock(fd, F_WRLCK, kGateByte, false) == 0 &&
            record_lock(fd, F_WRLCK, kHolderByte, false) == 0 && still_named(fd, path) &&
            unlink(path.c_str()) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    closedir(dir);
    return removed;
}

bool NamedBlock::opened_here() const {
    return fd_ >= 0 && opener_ == getpid();
}

NamedBlock::NamedBlock(NamedBlock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), view_(std::exchange(other.view_, nullptr)),
      size_(std::exchange(other.size_, 0)), created_(std::exchange(other.created_, false)),
      opener_(std::exchange(other.opener_, 0)), path_(std::move(other.path_)) {}

NamedBlock& NamedBlock::operator=(NamedBlock&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
        created_ = std::exchange(other.created_, false);
        opener_ = std::exchange(other.opener_, 0);
        path_ = std::move(other.path_);
    }
    return *this;
}

NamedBlock::~NamedBlock() {
    close();
}

int NamedBlock::open(ObjectKind kind, const std::string& name, std::size_t size, bool create,
                     const std::function<void(void*)>& init) {
    close();
    if (name.empty() || size == 0) {
        return EINVAL;
    }
    int folder_error = 0;
    const std::string folder = named_object_folder(&folder_error);
    if (folder.empty()) {
        return folder_error != 0 ? folder_error : EACCES;
    }
    if (tidy_due()) {
        tidy_named_objects();
    }
    const std::string path = named_object_path(kind, name);
    for (int round = 0; round < kOpenRounds; ++round) {
        int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
        int fd = ::open(path.c_str(), flags, 0600);
        if (fd < 0 && errno == ENOENT && create) {
            // The folder went away (a logout clears the runtime directory,
            // a cleaner may empty /dev/shm): make it again once.
            if (int error = make_private_folder(folder)) {
                return error;
            }
            fd = ::open(path.c_str(), flags, 0600);
        }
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
            ::close(fd); // drops the gate too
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
        opener_ = getpid();
        path_ = path;
        add_holding(fd, path);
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
    drop_holding(fd_, opener_);
    if (opened_here()) {
        // The last holder removes the file, so the name is free again at once.
        if (record_lock(fd_, F_WRLCK, kGateByte, true) == 0 &&
            record_lock(fd_, F_WRLCK, kHolderByte, false) == 0 && still_named(fd_, path_)) {
            unlink(path_.c_str());
        }
    }
    // In the opener this drops our locks. A forked child shares the locks
    // with its parent (they belong to the open file description, which the
    // parent still has): its close leaves them, and the object, alone.
    ::close(fd_);
    fd_ = -1;
    view_ = nullptr;
    size_ = 0;
    created_ = false;
    opener_ = 0;
    path_.clear();
}

} // namespace qvr::platform::posix
