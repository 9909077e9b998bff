/*
 * Checks how serial ports are listed, named, opened and read without any real hardware. The
 * listing and path tests point the lookups at made-up folders through overrides that the whole
 * process shares, so each of them holds an object that resets these at scope end. The read tests
 * put the port on one end of a pseudo-terminal and play the receiver on the other: open the
 * terminal, open the port on its slave path, configure rate and wait, then read. A read answers a
 * result kind and passes the byte count back separately.
 */
#include "platform/serial_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using platform::serial_port_t;

// A fresh folder under the system's temporary folder, removed at the end.
struct TempFolder {
    fs::path path;
    TempFolder()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string rather
        // than a literal.
        std::string pattern = (fs::temp_directory_path() / "ortelle_serial_XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path); }
};

// The reset sits in a destructor so that it also runs when a failed ASSERT returns from the test
// early; later tests would otherwise still see the override.
struct Overrides {
    ~Overrides()
    {
        platform::set_serial_sysfs_root_override("");
        platform::set_serial_device_folder_override("");
    }
};

TEST(SerialPort, ListsTtyDevicesWithHardwareFromSysfs)
{
    TempFolder sys;
    // Declared after the folder and so destroyed before it: the override is gone by the time the
    // folder is deleted.
    Overrides restore;
    const fs::path tty = sys.path / "class" / "tty";
    // Created out of order, because the expected list is sorted. tty0 and console get a device
    // entry below and must still be left out, so hardware alone is not enough to be listed.
    for (const char* name : {"ttyUSB1", "ttyS0", "ttyACM0", "ttyUSB0", "tty0", "ttyS9", "console"}) {
        fs::create_directories(tty / name);
    }
    // Hardware behind all but ttyS9 (a legacy port the kernel lists without a device).
    for (const char* name : {"ttyUSB1", "ttyS0", "ttyACM0", "ttyUSB0", "tty0", "console"})
        fs::create_directories(tty / name / "device");
    platform::set_serial_sysfs_root_override(sys.path.string());
    EXPECT_EQ(platform::list_serial_ports(),
              (std::vector<std::string>{"ttyACM0", "ttyS0", "ttyUSB0", "ttyUSB1"}));
    // A root that does not exist gives an empty list, not a failure.
    platform::set_serial_sysfs_root_override((sys.path / "missing").string());
    EXPECT_TRUE(platform::list_serial_ports().empty());
}

TEST(SerialPort, DevicePathOnlyForPlainNames)
{
    Overrides restore;
    EXPECT_EQ(platform::serial_device_path("ttyUSB0"), "/dev/ttyUSB0");
    // The explicit length 5 keeps the zero byte inside the last name; built from the bare literal
    // it would end at "tty", which is a plain name.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../etc/passwd", "usb/0", std::string("tty\0x", 5)})
        EXPECT_EQ(platform::serial_device_path(bad), "") << bad;
    platform::set_serial_device_folder_override("/tmp/devs");
    EXPECT_EQ(platform::serial_device_path("ttyS1"), "/tmp/devs/ttyS1");
}

TEST(SerialPort, RefusesFilesThatAreNotTerminals)
{
    TempFolder folder;
    const fs::path file = folder.path / "plain";
    std::ofstream(file) << "$GPGGA\n";
    // A named pipe without a writer would block an open that waits for one.
    const fs::path pipe = folder.path / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    serial_port_t port;
    EXPECT_FALSE(port.open(file.string()));
    EXPECT_FALSE(port.open(pipe.string()));
    // A character device that opens without trouble but is no terminal, so being a device is not
    // sufficient.
    EXPECT_FALSE(port.open("/dev/null"));
    EXPECT_FALSE(port.open((folder.path / "missing").string()));
    EXPECT_FALSE(port.is_open());
    std::size_t n = 0;
    char buffer[8];
    // Reading a port that is not open is an error, distinct from the no_data of a quiet line.
    EXPECT_EQ(port.read(buffer, sizeof buffer, n), serial_port_t::read_result::error);
}

class SerialPortSpeeds : public ::testing::TestWithParam<int> {};

TEST_P(SerialPortSpeeds, ConfiguresRateAndReadsBytes)
{
    platform::pseudo_terminal_t receiver;
    ASSERT_TRUE(receiver.open());
    serial_port_t port;
    ASSERT_TRUE(port.open(receiver.slave_path()));
    ASSERT_TRUE(port.configure(GetParam(), 200));
    EXPECT_EQ(port.baud_rate(), GetParam());
    // The rate is asked from the terminal too, since the port's own answer could merely repeat the
    // argument.
    EXPECT_EQ(receiver.slave_baud_rate(), GetParam());

    const std::string text = "$GPGGA,,,,,,0,00,,,M,,M,,*66\r\n";
    ASSERT_TRUE(receiver.write(text.data(), text.size()));
    std::string got;
    char buffer[256];
    // One read may return part of the 30 bytes, so the pieces are joined. The ASSERT ends the loop
    // if the line goes quiet after 200 ms.
    while (got.size() < text.size()) {
        std::size_t n = 0;
        ASSERT_EQ(port.read(buffer, sizeof buffer, n), serial_port_t::read_result::data);
        got.append(buffer, n);
    }
    EXPECT_EQ(got, text);  // raw: no CR/LF translation
}

// 4800 and 9600 have POSIX termios speed constants; 14400 has none and must be set as a custom
// rate.
INSTANTIATE_TEST_SUITE_P(Rates, SerialPortSpeeds, ::testing::Values(4800, 9600, 14400));

// Opens the port on a new pseudo-terminal, configured at 4800 baud with the first-byte wait.
bool OpenOnTerminal(platform::pseudo_terminal_t& receiver, serial_port_t& port, unsigned wait_ms)
{
    // The order matters: the slave path is asked for once the terminal is open, and the port is
    // configured once it is open.
    return receiver.open() && port.open(receiver.slave_path()) && port.configure(4800, wait_ms);
}

TEST(SerialPort, QuietLineWaitsThenReportsNoData)
{
    platform::pseudo_terminal_t receiver;
    serial_port_t port;
    ASSERT_TRUE(OpenOnTerminal(receiver, port, 300));
    char buffer[16];
    std::size_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.read(buffer, sizeof buffer, n), serial_port_t::read_result::no_data);
    // 250 rather than 300 leaves slack for timer rounding. There is no upper bound, as a busy
    // machine may wake the read late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(n, 0u);
}

// An interrupt from another thread ends a waiting read at once; it is used up by that read, so
// the next one reads what has come.
TEST(SerialPort, InterruptEndsAWaitingReadOnce)
{
    platform::pseudo_terminal_t receiver;
    serial_port_t port;
    // The 5000 ms wait is far above the 1000 ms limit checked below, so a read that merely timed
    // out would fail the test.
    ASSERT_TRUE(OpenOnTerminal(receiver, port, 5000));
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port.interrupt();
    });
    char buffer[16];
    std::size_t n = 0;
    const serial_port_t::read_result interrupted = port.read(buffer, sizeof buffer, n);
    // Joined before the next ASSERT, which may return from the test: destroying a thread that is
    // still joinable terminates the process.
    stopper.join();
    EXPECT_EQ(interrupted, serial_port_t::read_result::no_data);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    ASSERT_TRUE(receiver.write("ab", 2));
    EXPECT_EQ(port.read(buffer, sizeof buffer, n), serial_port_t::read_result::data);
    EXPECT_EQ(std::string(buffer, n), "ab");
}

TEST(SerialPort, OtherEndClosedIsHangUpAtOnce)
{
    platform::pseudo_terminal_t receiver;
    serial_port_t port;
    ASSERT_TRUE(OpenOnTerminal(receiver, port, 1000));
    ASSERT_TRUE(receiver.write("ab", 2));
    receiver.close();
    char buffer[16];
    std::size_t n = 0;
    // What was sent before the close may still come; then the hang-up, without the wait.
    const auto start = std::chrono::steady_clock::now();
    serial_port_t::read_result result = port.read(buffer, sizeof buffer, n);
    // Both bytes fit the buffer, so one data result is allowed for before the hang-up.
    if (result == serial_port_t::read_result::data)
        result = port.read(buffer, sizeof buffer, n);
    EXPECT_EQ(result, serial_port_t::read_result::hang_up);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
