// A file that several processes append to at once (a shared log): every
// append lands at the current end of the file in one step, so the texts of
// different writers never overwrite or split each other, also right after
// another process cut the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qvr::platform {

class AppendFile {  // movable, not copyable
public:
    AppendFile() = default;  // invalid

    // Opens an existing file for appending (and reading), or creates it first
    // when `create` is set. Invalid when that fails; error() tells why.
    static AppendFile open(const std::string& path, bool create = false);

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    bool valid() const { return fd_ >= 0; }
    int error() const { return error_; }  // errno value of the last failure, else 0
    void close();

    // Writes all `size` bytes at the end of the file, in one write where the
    // system allows (a line of a log is never split by another writer's line).
    bool append(const void* data, std::size_t size);
    bool append(const std::string& text) { return append(text.data(), text.size()); }
    std::optional<std::uint64_t> size();
    bool truncate(std::uint64_t size);
    bool flush();  // to the storage device

private:
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace qvr::platform
