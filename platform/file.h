// Files by full path, with 64-bit offsets and advisory whole-file locks.
//
// Paths are UTF-8 in the local form ('/' separates parts); a path holding a zero byte names no
// file (nothing is opened, created or found for it). Nothing here changes the process's
// current directory. Failures are reported by return value; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

class file_t {
public:
    enum class access { read_only, read_write };

    file_t() = default;
    file_t(const file_t&) = delete;
    file_t& operator=(const file_t&) = delete;
    file_t(file_t&& other) noexcept;
    file_t& operator=(file_t&& other) noexcept;
    ~file_t();

    // Opens an existing regular file. False when it does not exist, cannot be opened so, or is
    // something else (a folder, a named pipe, a device), without waiting for it.
    bool open(const std::string& path, access how);
    // Creates a new file for reading and writing with the given permission bits; false when the
    // file already exists or cannot be created.
    bool create_exclusive(const std::string& path, unsigned mode);
    // Opens a regular file for reading and writing, creating it with `mode` when it is missing;
    // a character device is taken too (output thrown away in "/dev/null"), a folder or a named
    // pipe is not.
    bool open_or_create(const std::string& path, unsigned mode);
    // Closes the file (releasing any lock); nothing when it is not open.
    void close();

    bool is_open() const { return handle_ >= 0; }
    bool writable() const { return writable_; }

    // Length in bytes, -1 on failure.
    int64_t size() const;
    // Reads up to n bytes at offset; fewer only at the end of the file. Returns the count read,
    // -1 on failure (also for a negative offset).
    int64_t read_at(int64_t offset, void* bytes, std::size_t n) const;
    // Writes n bytes at offset, extending the file as needed. Returns the count written (n on
    // success), -1 on failure.
    int64_t write_at(int64_t offset, const void* bytes, std::size_t n);
    bool truncate(int64_t length);
    // Pushes written data to the disk; false when the system could not, so that what was written
    // may be lost. A file that cannot be synchronised at all (a character device such as
    // "/dev/null") answers true: nothing of it waits for a disk.
    bool sync();

    // Advisory whole-file locks, never waiting: true when taken. A shared lock excludes
    // exclusive ones held through other open files, and an exclusive lock excludes both kinds.
    // A lock belongs to this open file alone: on a local disk, closing another file_t of the same
    // path does not drop it. Changing a held lock to the other kind is not one step: when the
    // change is refused, no lock is held any more.
    bool try_lock_shared();
    bool try_lock_exclusive();
    void unlock();

private:
    int handle_ = -1;
    bool writable_ = false;
};

// For tests: while not 0, every sync() of an open file meets this error number in place of the
// system's answer (EIO: a lost flush; EINVAL: a file that cannot be synchronised). 0 ends it.
// The next `passes` syncs still get the system's answer, for code that flushes more than one
// file in turn (a new file first, its finished copy last).
void set_sync_error_for_tests(int error_number, int passes = 0);

// Writes n bytes to a C stream as one write of its descriptor (repeated only for what a short
// write leaves), after what the stream holds already: through the stream's buffer, bytes more
// than it holds go out in several writes, between which another process appending to the same
// file can write its own. A stream without a descriptor takes them as usual, then is flushed.
// The count of bytes written.
std::size_t write_whole(std::FILE* out, const void* bytes, std::size_t n);

// True when the path names an existing file or folder.
bool path_exists(const std::string& path);
// True when the path names an existing folder.
bool is_directory(const std::string& path);
// True when both paths name one existing file (the same file reached by two spellings or a link).
bool same_file(const std::string& a, const std::string& b);

// Creates every missing folder of a '/'-separated path (absolute or relative to the current
// directory), from its first part to its last. 0 when all of them exist afterwards, -1 when a part
// exists as something else or cannot be created.
int make_folders(const std::string& path);

}  // namespace platform
