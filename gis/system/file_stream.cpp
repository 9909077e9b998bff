/*
 * Implements byte streams over files and memory in which each stream keeps its own position and
 * passes it explicitly to the positional reads and writes. The constructors do the opening and
 * report failure only by leaving the file closed, so a caller checks IsOpen before use, as
 * OpenFileStream does. Reads and writes advance the position by what was transferred, and the
 * three Seek methods share SeekTarget, which decides whether a move is allowed before any state
 * changes.
 */
#include "gis/system/file_stream.h"

#include "core/path.h"

#include <cstring>
#include <limits>

namespace Mirelon::System {

namespace {

// Permission bits of a new file, narrowed by the process's umask.
constexpr unsigned kNewFileMode = 0666;

// The target of a seek, or -1 when it leaves 0..limit.
int64_t SeekTarget(uint64_t position, uint64_t limit, int64_t offset, bool fromCurrent) {
    const int64_t base = fromCurrent ? static_cast<int64_t>(position) : 0;
    // Only a positive offset can overflow, since base is never negative. The test subtracts from
    // the maximum because the sum itself would be undefined behaviour.
    if (offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) return -1;
    const int64_t target = base + offset;
    // The limit itself is a valid target. With position 10 and limit 100, an offset of 90 from the
    // current position gives 100 and passes, while 91 gives -1.
    if (target < 0 || static_cast<uint64_t>(target) > limit) return -1;
    return target;
}

}  // namespace

FileReadStream::FileReadStream(const ravel::str_t& path) : path_(path) {
    if (path.empty()) return;
    if (!file_.open(ravel::path_t(path).local(), platform::file_t::access::read_only)) return;
    const int64_t size = file_.size();
    if (size < 0) {
        // Closing makes IsOpen false, so a file of unknown size counts as not opened.
        file_.close();
        return;
    }
    size_ = static_cast<uint64_t>(size);
}

size_t FileReadStream::Read(void* buffer, size_t count) {
    if (!file_.is_open() || count == 0) return 0;
    const int64_t got = file_.read_at(static_cast<int64_t>(position_), buffer, count);
    if (got <= 0) return 0;
    position_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
}

bool FileReadStream::Seek(int64_t offset, bool fromCurrent) {
    const int64_t target = SeekTarget(position_, size_, offset, fromCurrent);
    if (target < 0) return false;
    position_ = static_cast<uint64_t>(target);
    return true;
}

MemoryReadStream::MemoryReadStream(const ravel::str_t& name, const void* data, size_t size)
    : name_(name), data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}

// The members are initialised in the order the class declares them, so owned_ must stay ahead of
// data_ and size_, which are taken from it.
MemoryReadStream::MemoryReadStream(const ravel::str_t& name, std::vector<uint8_t> data)
    : name_(name), owned_(std::move(data)), data_(owned_.data()), size_(owned_.size()) {}

size_t MemoryReadStream::Read(void* buffer, size_t count) {
    // Seek and Read keep position_ within size_, so this cannot wrap. With size 10, position 8 and
    // count 5, 2 bytes are copied.
    const size_t left = size_ - position_;
    const size_t n = count < left ? count : left;
    if (n > 0) std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return n;
}

bool MemoryReadStream::Seek(int64_t offset, bool fromCurrent) {
    const int64_t target = SeekTarget(position_, size_, offset, fromCurrent);
    if (target < 0) return false;
    position_ = static_cast<size_t>(target);
    return true;
}

FileWriteStream::FileWriteStream(const ravel::str_t& path, bool append) : path_(path), append_(append) {
    if (path.empty()) return;
    if (!file_.open_or_create(ravel::path_t(path).local(), kNewFileMode)) return;
    const int64_t size = file_.size();
    // A device (such as /dev/null) reports size 0 and cannot be truncated; a regular file that
    // cannot be emptied is not opened.
    if (size < 0 || (!append && size > 0 && !file_.truncate(0))) {
        file_.close();
        return;
    }
    position_ = append ? static_cast<uint64_t>(size) : 0;
}

bool FileWriteStream::Write(const void* buffer, size_t count) {
    if (!file_.is_open()) return false;
    if (count == 0) return true;
    if (append_) {
        // Appending writes at the end, wherever the position was moved.
        const int64_t size = file_.size();
        if (size < 0) return false;
        position_ = static_cast<uint64_t>(size);
    }
    if (file_.write_at(static_cast<int64_t>(position_), buffer, count) != static_cast<int64_t>(count))
        return false;
    // Reached only after a full write; a short one may have changed the file, yet does not advance
    // the position.
    position_ += count;
    return true;
}

bool FileWriteStream::Seek(int64_t offset, bool fromCurrent) {
    // The limit is the largest signed offset, not the file's size, so the position may be set past
    // the end.
    const int64_t target = SeekTarget(position_, std::numeric_limits<int64_t>::max(), offset, fromCurrent);
    if (target < 0) return false;
    position_ = static_cast<uint64_t>(target);
    return true;
}

std::unique_ptr<ReadStream> OpenFileStream(const ravel::str_t& path) {
    auto stream = std::make_unique<FileReadStream>(path);
    if (!stream->IsOpen()) return nullptr;
    return stream;
}

}  // namespace Mirelon::System
