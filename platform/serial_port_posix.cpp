// Serial ports over the Linux tty layer. Speeds are set through termios2 (TCGETS2/TCSETS2) so
// that any rate can be asked for: the classic constants where one exists, BOTHER with the
// number itself otherwise. This file uses the kernel's termios structures only and never
// includes the C library's <termios.h>, whose struct of the same name differs.
#include "platform/serial_port.h"

#include <algorithm>
#include <asm/termbits.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::mutex& override_lock()
{
    static std::mutex lock;
    return lock;
}

std::string& sysfs_override()
{
    static std::string root;
    return root;
}

std::string& device_folder_override()
{
    static std::string folder;
    return folder;
}

std::string sysfs_root()
{
    std::lock_guard<std::mutex> guard(override_lock());
    return sysfs_override().empty() ? std::string("/sys") : sysfs_override();
}

std::string device_folder()
{
    std::lock_guard<std::mutex> guard(override_lock());
    return device_folder_override().empty() ? std::string("/dev") : device_folder_override();
}

bool has_prefix(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The classic speed constant of a rate, 0 when there is none.
speed_t classic_speed(int baud)
{
    struct entry_t {
        int baud;
        speed_t code;
    };
    static constexpr entry_t kSpeeds[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const entry_t& e : kSpeeds) {
        if (e.baud == baud)
            return e.code;
    }
    return 0;
}

int reported_baud(int handle)
{
    struct termios2 settings {};
    if (handle < 0 || ioctl(handle, TCGETS2, &settings) != 0)
        return -1;
    return static_cast<int>(settings.c_ospeed);
}

void make_raw(struct termios2& settings)
{
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IXON | IXOFF | IXANY);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
}

}  // namespace

std::vector<std::string> list_serial_ports()
{
    std::vector<std::string> names;
    const std::string classFolder = sysfs_root() + "/class/tty";
    DIR* folder = opendir(classFolder.c_str());
    if (!folder)
        return names;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (!has_prefix(name, "ttyS") && !has_prefix(name, "ttyUSB") && !has_prefix(name, "ttyACM"))
            continue;
        struct stat info {};
        // A tty without a device link has no hardware behind it.
        if (stat((classFolder + "/" + name + "/device").c_str(), &info) == 0)
            names.push_back(name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

std::string serial_device_path(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return {};
    return device_folder() + "/" + name;
}

void set_serial_sysfs_root_override(const std::string& root)
{
    std::lock_guard<std::mutex> guard(override_lock());
    sysfs_override() = root;
}

void set_serial_device_folder_override(const std::string& folder)
{
    std::lock_guard<std::mutex> guard(override_lock());
    device_folder_override() = folder;
}

serial_port_t::serial_port_t() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

serial_port_t::~serial_port_t()
{
    close();
    if (wake_ >= 0)
        ::close(wake_);
}

void serial_port_t::interrupt()
{
    const uint64_t one = 1;
    if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
        // The counter is full: a wake-up is already waiting.
    }
}

bool serial_port_t::open(const std::string& path)
{
    close();
    if (path.empty())
        return false;
    const int handle = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0)
        return false;
    struct termios2 settings {};
    // Only terminals; and no second reader of the same device.
    if (ioctl(handle, TCGETS2, &settings) != 0 || ioctl(handle, TIOCEXCL) != 0) {
        ::close(handle);
        return false;
    }
    handle_ = handle;
    return true;
}

void serial_port_t::close()
{
    if (handle_ < 0)
        return;
    ioctl(handle_, TIOCNXCL);
    ::close(handle_);
    handle_ = -1;
}

bool serial_port_t::configure(int baud, unsigned first_byte_wait_ms)
{
    wait_ms_ = std::min(first_byte_wait_ms, 25500u);
    if (handle_ < 0 || baud <= 0)
        return false;
    struct termios2 settings {};
    if (ioctl(handle_, TCGETS2, &settings) != 0)
        return false;
    make_raw(settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    const speed_t classic = classic_speed(baud);
    settings.c_cflag |= classic != 0 ? classic : BOTHER;
    settings.c_ispeed = settings.c_ospeed = static_cast<speed_t>(baud);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = static_cast<cc_t>((wait_ms_ + 99) / 100);
    if (ioctl(handle_, TCSETS2, &settings) != 0)
        return false;
    ioctl(handle_, TCFLSH, TCIFLUSH);
    return reported_baud(handle_) == baud;
}

serial_port_t::read_result serial_port_t::read(void* buffer, std::size_t capacity, std::size_t& count)
{
    count = 0;
    if (handle_ < 0 || !buffer || capacity == 0)
        return read_result::error;
    // The wait is poll's, not the terminal's: poll also sees a hang-up, on which a terminal read
    // would return nothing at once, again and again, and an interrupt.
    pollfd watches[2] = {{handle_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = poll(watches, wake_ >= 0 ? 2 : 1, static_cast<int>(wait_ms_));
    if (ready == 0)
        return read_result::no_data;
    if (ready < 0)
        return errno == EINTR ? read_result::no_data : read_result::error;
    if (wake_ >= 0 && (watches[1].revents & POLLIN)) {
        uint64_t wakes = 0;
        if (::read(wake_, &wakes, sizeof wakes) < 0) {
            // Taken by a read on another thread: the wake-up was meant for it.
        }
        return read_result::no_data;  // bytes that came meanwhile wait for the next read
    }
    const pollfd& watch = watches[0];
    if (watch.revents & POLLNVAL)
        return read_result::error;
    if (!(watch.revents & POLLIN))
        return watch.revents & POLLHUP ? read_result::hang_up : read_result::error;
    const ssize_t n = ::read(handle_, buffer, capacity);
    if (n > 0) {
        count = static_cast<std::size_t>(n);
        return read_result::data;
    }
    if (n == 0 || errno == EIO || (watch.revents & POLLHUP))
        return read_result::hang_up;  // readable yet empty: end of file on a dead line
    return errno == EAGAIN || errno == EINTR ? read_result::no_data : read_result::error;
}

int serial_port_t::baud_rate() const
{
    return reported_baud(handle_);
}

pseudo_terminal_t::~pseudo_terminal_t()
{
    close();
}

bool pseudo_terminal_t::open()
{
    close();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        close();
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        close();
        return false;
    }
    slave_path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct termios2 settings {};
    if (slave_ < 0 || ioctl(slave_, TCGETS2, &settings) != 0) {
        close();
        return false;
    }
    make_raw(settings);
    if (ioctl(slave_, TCSETS2, &settings) != 0) {
        close();
        return false;
    }
    return true;
}

bool pseudo_terminal_t::write(const void* bytes, std::size_t n)
{
    const auto* at = static_cast<const char*>(bytes);
    while (n > 0) {
        const ssize_t written = ::write(master_, at, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        at += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

void pseudo_terminal_t::close()
{
    if (slave_ >= 0)
        ::close(slave_);
    if (master_ >= 0)
        ::close(master_);
    slave_ = master_ = -1;
    slave_path_.clear();
}

int pseudo_terminal_t::slave_baud_rate() const
{
    return reported_baud(slave_);
}

}  // namespace platform
