#include "platform/png_file.h"

#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Decodes 8-bit RGBA PNG bytes with libpng's simplified reader.
std::vector<std::uint8_t> DecodeRgba(const std::vector<std::uint8_t>& bytes, int* width,
                                     int* height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    *width = int(image.width);
    *height = int(image.height);
    return pixels;
}

TEST(PngFile, EncodesPixelsTopRowFirstWithAlpha) {
    auto s = CreateDibSection(2, 2, PixelFormat::Bgra32, RowOrder::BottomUp);
    s->WritePixel(0, 0, MakeArgb(0x80, 0xff, 0x00, 0x00));
    s->WritePixel(1, 1, MakeArgb(0xff, 0x00, 0x00, 0xff));
    const std::vector<std::uint8_t> bytes = EncodePng(*s);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    int w = 0, h = 0;
    const std::vector<std::uint8_t> rgba = DecodeRgba(bytes, &w, &h);
    ASSERT_EQ(w, 2);
    ASSERT_EQ(h, 2);
    const std::uint8_t expected[16] = {0xff, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ASSERT_EQ(rgba.size(), 16u);
    EXPECT_EQ(std::memcmp(rgba.data(), expected, 16), 0);
}

TEST(PngFile, OpaqueModeForcesAlphaAndRgb565IsOpaque) {
    auto s = CreateDibSection(1, 1, PixelFormat::Bgra32, RowOrder::TopDown);
    int w = 0, h = 0;
    EXPECT_EQ(DecodeRgba(EncodePng(*s, PngAlpha::Opaque), &w, &h)[3], 0xff);
    auto t = CreateDibSection(1, 1, PixelFormat::Rgb565, RowOrder::TopDown);
    EXPECT_EQ(DecodeRgba(EncodePng(*t), &w, &h)[3], 0xff);
}

// The CRC-32 of a PNG chunk's type and data (polynomial 0xedb88320, reflected).
std::uint32_t ChunkCrc(const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The bytes of a 1 x 1 picture whose header is changed to claim width x height: the image data
// holds one row, far too little for the size claimed.
std::vector<std::uint8_t> PictureClaiming(std::uint32_t width, std::uint32_t height) {
    auto s = CreateDibSection(1, 1, PixelFormat::Bgra32, RowOrder::TopDown);
    std::vector<std::uint8_t> bytes = EncodePng(*s);
    // Signature (8), IHDR length (4) and type (4), then width and height big-endian, ..., CRC.
    constexpr std::size_t kType = 12, kWidth = 16, kHeight = 20, kCrc = 29;
    for (int k = 0; k < 4; ++k) {
        bytes[kWidth + std::size_t(k)] = std::uint8_t(width >> (24 - 8 * k));
        bytes[kHeight + std::size_t(k)] = std::uint8_t(height >> (24 - 8 * k));
    }
    const std::uint32_t crc = ChunkCrc(bytes.data() + kType, kCrc - kType);
    for (int k = 0; k < 4; ++k) bytes[kCrc + std::size_t(k)] = std::uint8_t(crc >> (24 - 8 * k));
    return bytes;
}

// A damaged picture must not get gigabytes for pixels its data cannot hold: deflate turns a byte
// into at most 1032, so a few hundred bytes cannot fill a 16384 x 16384 picture.
TEST(PngFile, DecodeRefusesASizeTheDataCannotFillBeforeAskingForMemory) {
    struct Case {
        std::uint32_t width, height;
        bool asked;
    } cases[] = {{kMaxPngSide, kMaxPngSide, false}, {4096, 1, true}, {1, 1, true}};
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> bytes = PictureClaiming(c.width, c.height);
        // Memory is handed out only for small pictures, so that a fault costs no gigabytes here.
        bool asked = false;
        std::vector<std::uint8_t> memory;
        const bool decoded = DecodePng(bytes.data(), bytes.size(), [&](std::uint32_t w, std::uint32_t h, int bpp) {
            asked = true;
            if (std::uint64_t(w) * h > 4096) return static_cast<std::uint8_t*>(nullptr);
            memory.resize(std::size_t(w) * h * std::size_t(bpp) + 4 * h);
            return memory.data();
        });
        EXPECT_EQ(asked, c.asked) << c.width << " x " << c.height;
        EXPECT_EQ(decoded, c.width == 1 && c.height == 1) << c.width << " x " << c.height;
    }
}

// The bound is deflate's best ratio over the whole data, exactly: 258 x 2000 RGBA pixels are
// 1032 x 2000 bytes, which 2000 bytes of data (bytes after the end chunk count) may hold and
// 1999 may not.
TEST(PngFile, DecodeAsksForMemoryUpToDeflatesBestRatioExactly) {
    constexpr std::uint32_t kHeight = 2000;
    for (const std::size_t length : {std::size_t{kHeight}, std::size_t{kHeight - 1}}) {
        std::vector<std::uint8_t> bytes = PictureClaiming(258, kHeight);
        ASSERT_LT(bytes.size(), length);
        bytes.resize(length);
        bool asked = false;
        EXPECT_FALSE(DecodePng(bytes.data(), bytes.size(), [&](std::uint32_t, std::uint32_t, int) {
            asked = true;
            return static_cast<std::uint8_t*>(nullptr);
        }));
        EXPECT_EQ(asked, length == kHeight) << length;
    }
}

// A large picture that compresses well is still decoded whole.
TEST(PngFile, DecodesALargeWellCompressedPicture) {
    auto s = CreateDibSection(1024, 256, PixelFormat::Bgra32, RowOrder::TopDown);
    s->WritePixel(1023, 255, MakeArgb(0xff, 1, 2, 3));
    const std::vector<std::uint8_t> bytes = EncodePng(*s);
    ASSERT_LT(bytes.size() * 100, std::size_t(1024) * 256 * 4);
    std::vector<std::uint8_t> memory;
    ASSERT_TRUE(DecodePng(bytes.data(), bytes.size(), [&](std::uint32_t w, std::uint32_t h, int bpp) {
        memory.resize(std::size_t(w) * h * std::size_t(bpp));
        return memory.data();
    }));
    // Bottom-up: the picture's last row comes first; blue, green, red, alpha.
    EXPECT_EQ(std::memcmp(memory.data() + 1023 * 4, "\x03\x02\x01\xff", 4), 0);
}

// Memory that cannot be had may be refused by throwing: the decoder's own structures are still
// released (the leak checker finds them otherwise) and the exception reaches the caller.
TEST(PngFile, DecodeReleasesItsStateWhenTheMemoryCallbackThrows) {
    const std::vector<std::uint8_t> bytes = PictureClaiming(1, 1);
    EXPECT_THROW(DecodePng(bytes.data(), bytes.size(),
                           [](std::uint32_t, std::uint32_t, int) -> std::uint8_t* { throw std::bad_alloc(); }),
                 std::bad_alloc);
}

TEST(PngFile, WriteFailsForAnUnwritablePath) {
    auto s = CreateDibSection(1, 1, PixelFormat::Bgra32, RowOrder::TopDown);
    EXPECT_FALSE(WritePngFile(*s, "/nonexistent-directory/x.png"));
}

// The descriptor of this process that is open on the file, other than `except`; -1 when none.
int DescriptorOpenOn(const std::filesystem::path& file, int except) {
    namespace fs = std::filesystem;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        std::error_code error;
        if (fd != except && fs::read_symlink(entry.path(), error) == file) return fd;
    }
    return -1;
}

// A program started while the picture is written must not inherit the file. The file is a named
// pipe, so that the writer holds it open until the test reads: a picture of noise does not
// compress and is larger than the pipe's buffer.
TEST(PngFile, WriteOpensItsFileCloseOnExec) {
    namespace fs = std::filesystem;
    constexpr int kSide = 256;  // 256 KiB of pixels, four times the usual 64 KiB pipe buffer
    auto s = CreateDibSection(kSide, kSide, PixelFormat::Bgra32, RowOrder::TopDown);
    std::uint32_t noise = 0x12345678;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            s->WritePixel(x, y, noise);
        }
    }
    const std::vector<std::uint8_t> expected = EncodePng(*s);
    ASSERT_GT(expected.size(), std::size_t(kSide) * kSide * 2);

    const fs::path pipe = fs::temp_directory_path() / ("platform_png_file_test_" + std::to_string(::getpid()));
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opened first and without blocking, so that the writer's open never waits for a reader.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    std::future<bool> written =
        std::async(std::launch::async, [&] { return WritePngFile(*s, pipe.string()); });

    const fs::path target = fs::canonical(pipe);
    int writer = -1;
    for (int i = 0; i < 2000 && writer < 0; ++i) {
        writer = DescriptorOpenOn(target, reader);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(writer, 0) << "the writer never opened the file";
    if (writer >= 0) {
        const int flags = ::fcntl(writer, F_GETFD);
        EXPECT_NE(flags, -1);
        EXPECT_TRUE(flags & FD_CLOEXEC);
        // Read to the end, which comes when the writer closes the file.
        std::vector<std::uint8_t> received;
        std::uint8_t buffer[65536];
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
            received.insert(received.end(), buffer, buffer + n);
        EXPECT_EQ(received, expected);
    }
    EXPECT_TRUE(written.get());
    ::close(reader);
    fs::remove(pipe);
}

}  // namespace
}  // namespace platform
