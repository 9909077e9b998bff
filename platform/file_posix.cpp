#include "platform/file.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The system reads a path only up to a zero byte: a path holding one would reach another file
// ("x\0.bak" is "x"), so it names none.
bool has_zero_byte(const std::string& path) { return path.find('\0') != std::string::npos; }

int open_retrying(const char* path, int flags, unsigned mode) {
    for (;;) {
        const int handle = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
        if (handle >= 0 || errno != EINTR) return handle;
    }
}

// Opens a file that may already exist without waiting: opening a named pipe for reading, or a
// terminal, can wait without end for the other side. Only regular files are kept, and for output
// character devices too (a file written to "/dev/null"); anything else is closed again (a folder,
// a pipe). Asks the descriptor, not the path: the path may name something else by now.
int open_without_waiting(const char* path, int flags, unsigned mode, bool devices_too) {
    const int handle = open_retrying(path, flags | O_NONBLOCK, mode);
    if (handle < 0) return -1;
    struct stat info;
    const int status = ::fcntl(handle, F_GETFL);
    const bool kept = ::fstat(handle, &info) == 0 && (S_ISREG(info.st_mode) || (devices_too && S_ISCHR(info.st_mode)));
    if (!kept || status < 0 || ::fcntl(handle, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(handle);
        return -1;
    }
    return handle;
}

std::atomic<int>& injected_sync_error() {
    static std::atomic<int> error{0};
    return error;
}

// Syncs that still go to the system before the injected error applies.
std::atomic<int>& injected_sync_passes() {
    static std::atomic<int> passes{0};
    return passes;
}

}  // namespace

file_t::file_t(file_t&& other) noexcept : handle_(other.handle_), writable_(other.writable_) {
    other.handle_ = -1;
    other.writable_ = false;
}

file_t& file_t::operator=(file_t&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        writable_ = other.writable_;
        other.handle_ = -1;
        other.writable_ = false;
    }
    return *this;
}

file_t::~file_t() { close(); }

bool file_t::open(const std::string& path, access how) {
    close();
    if (has_zero_byte(path)) return false;
    const bool write = how == access::read_write;
    handle_ = open_without_waiting(path.c_str(), write ? O_RDWR : O_RDONLY, 0, false);
    if (handle_ < 0) return false;
    writable_ = write;
    return true;
}

bool file_t::create_exclusive(const std::string& path, unsigned mode) {
    close();
    if (has_zero_byte(path)) return false;
    handle_ = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    writable_ = handle_ >= 0;
    return writable_;
}

bool file_t::open_or_create(const std::string& path, unsigned mode) {
    close();
    if (has_zero_byte(path)) return false;
    handle_ = open_without_waiting(path.c_str(), O_RDWR | O_CREAT, mode, true);
    writable_ = handle_ >= 0;
    return writable_;
}

void file_t::close() {
    if (handle_ >= 0) ::close(handle_);  // closing also drops the advisory lock
    handle_ = -1;
    writable_ = false;
}

int64_t file_t::size() const {
    struct stat info;
    if (handle_ < 0 || ::fstat(handle_, &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}

int64_t file_t::read_at(int64_t offset, void* bytes, std::size_t n) const {
    if (handle_ < 0 || offset < 0) return -1;
    auto* out = static_cast<unsigned char*>(bytes);
    std::size_t done = 0;
    // Only what can pass on a retry is retried: an interrupted read always, a read that would
    // block a bounded number of times. The end of the file ends the loop at once.
    int would_block = 0;
    constexpr int would_block_limit = 64;
    while (done < n) {
        const ssize_t got = ::pread(handle_, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && ++would_block < would_block_limit) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int64_t>(done);
}

int64_t file_t::write_at(int64_t offset, const void* bytes, std::size_t n) {
    if (handle_ < 0 || offset < 0) return -1;
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t put = ::pwrite(handle_, in + done, n - done, static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (put == 0) return -1;
        done += static_cast<std::size_t>(put);
    }
    return static_cast<int64_t>(done);
}

bool file_t::truncate(int64_t length) {
    return handle_ >= 0 && length >= 0 && ::ftruncate(handle_, static_cast<off_t>(length)) == 0;
}

bool file_t::sync() {
    if (handle_ < 0) return false;
    int error = injected_sync_error().load(std::memory_order_relaxed);
    if (error != 0) {
        int passes = injected_sync_passes().load(std::memory_order_relaxed);
        while (passes > 0 && !injected_sync_passes().compare_exchange_weak(passes, passes - 1)) {
        }
        if (passes > 0) error = 0;
    }
    while (error == 0 && ::fsync(handle_) != 0) {
        if (errno != EINTR) error = errno;
    }
    // EINVAL and EROFS name a file that supports no synchronisation (a character device): there is
    // nothing written to lose. Any other error may have lost written data.
    return error == 0 || error == EINVAL || error == EROFS;
}

void set_sync_error_for_tests(int error_number, int passes) {
    injected_sync_passes().store(passes, std::memory_order_relaxed);
    injected_sync_error().store(error_number, std::memory_order_relaxed);
}

bool file_t::try_lock_shared() { return handle_ >= 0 && ::flock(handle_, LOCK_SH | LOCK_NB) == 0; }

bool file_t::try_lock_exclusive() { return handle_ >= 0 && ::flock(handle_, LOCK_EX | LOCK_NB) == 0; }

void file_t::unlock() {
    if (handle_ >= 0) ::flock(handle_, LOCK_UN);
}

bool path_exists(const std::string& path) {
    struct stat info;
    return !has_zero_byte(path) && ::stat(path.c_str(), &info) == 0;
}

bool is_directory(const std::string& path) {
    struct stat info;
    return !has_zero_byte(path) && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat first;
    struct stat second;
    return !has_zero_byte(a) && !has_zero_byte(b) && ::stat(a.c_str(), &first) == 0 &&
           ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

std::size_t write_whole(std::FILE* out, const void* bytes, std::size_t n) {
    const int handle = ::fileno(out);
    if (handle < 0) {
        const std::size_t written = std::fwrite(bytes, 1, n, out);
        std::fflush(out);
        return written;
    }
    std::fflush(out);
    const auto* next = static_cast<const char*>(bytes);
    std::size_t written = 0;
    while (written < n) {
        const ssize_t count = ::write(handle, next + written, n - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        written += static_cast<std::size_t>(count);
    }
    return written;
}

int make_folders(const std::string& path) {
    if (has_zero_byte(path)) return -1;
    // Each prefix that ends before a '/' (and the whole path) is one folder to ensure.
    std::size_t end = 0;
    while (end < path.size()) {
        std::size_t slash = path.find('/', end);
        if (slash == std::string::npos) slash = path.size();
        if (slash > 0 && path[slash - 1] != '/') {
            const std::string prefix = path.substr(0, slash);
            if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return -1;
            if (!is_directory(prefix)) return -1;
        }
        end = slash + 1;
    }
    return 0;
}

}  // namespace platform
