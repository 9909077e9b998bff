// A large read-only text for tests, mapped cheaply.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace ravel::testing {

// A read-only region of `total` bytes that repeats `pattern`, mapped from one small shared chunk so
// that gigabyte-sized inputs cost little memory. Followed by a zero page, so a text in it ends.
class repeated_region_t {
public:
    repeated_region_t(const std::string& pattern, std::size_t total) : size_(total + page_) {
        const int fd = memfd_create("repeated_region", 0);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(chunk_)) != 0)
            return;
        void* fill = mmap(nullptr, chunk_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (fill != MAP_FAILED) {
            auto* bytes = static_cast<char*>(fill);
            for (std::size_t i = 0; i < chunk_; i += pattern.size())
                std::memcpy(bytes + i, pattern.data(), pattern.size());
            munmap(fill, chunk_);
            void* base = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (base != MAP_FAILED) {
                base_ = static_cast<unsigned char*>(base);
                for (std::size_t at = 0; at < total && base_; at += chunk_) {
                    if (mmap(base_ + at, chunk_ < total - at ? chunk_ : total - at, PROT_READ,
                             MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
                        munmap(base_, size_);
                        base_ = nullptr;
                    }
                }
            }
        }
        close(fd);
    }
    ~repeated_region_t() {
        if (base_)
            munmap(base_, size_);
    }
    const unsigned char* data() const { return base_; }

private:
    static constexpr std::size_t chunk_ = std::size_t{1} << 24;  // a multiple of every pattern used
    static constexpr std::size_t page_ = 4096;
    std::size_t size_;
    unsigned char* base_ = nullptr;
};

}  // namespace ravel::testing
