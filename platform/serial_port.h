// Serial ports: the devices a GPS receiver is plugged into, read as raw bytes.
//
// Ports are named by their device file name ("ttyS0", "ttyUSB0", "ttyACM0") and opened under the
// device folder ("/dev"). The list of ports comes from the kernel's tty class in sysfs: every
// entry with a "device" link (hardware behind it) whose name begins with ttyS, ttyUSB or ttyACM.
// Tests move both roots with the overrides below, so that a fake sysfs tree and links to
// pseudo-terminals stand in for the machine's ports.
//
// A port is opened read-only, without becoming the controlling terminal, exclusive (no second
// open by another process), and configured raw 8N1 at any baud rate, including rates that have
// no classic constant (14400). Reading waits a bounded time for the first byte; a hang-up (the
// device unplugged, the other end of a pseudo-terminal closed) is reported at once, never as a
// read that returns nothing. Failures are reported by return value; nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Port names of this computer, sorted by byte value.
std::vector<std::string> list_serial_ports();

// The device file of a port name: the device folder, '/', the name. Empty when the name is not
// a plain file name (empty, ".", "..", or holding '/' or a zero byte), so that no name reaches
// outside the device folder.
std::string serial_device_path(const std::string& name);

// Test overrides of the sysfs root ("/sys") and the device folder ("/dev"); an empty text
// restores the default.
void set_serial_sysfs_root_override(const std::string& root);
void set_serial_device_folder_override(const std::string& folder);

class serial_port_t {
public:
    enum class read_result {
        data,     // bytes arrived
        no_data,  // nothing within the wait
        hang_up,  // the line is gone: the device was unplugged or the other end closed
        error,    // any other failure, or the port is not open
    };

    serial_port_t();
    serial_port_t(const serial_port_t&) = delete;
    serial_port_t& operator=(const serial_port_t&) = delete;
    ~serial_port_t();

    // Opens a terminal device for reading (closing one open before). False when the path cannot
    // be opened, is not a terminal, or is held exclusively by someone else.
    bool open(const std::string& path);
    void close();
    bool is_open() const { return handle_ >= 0; }

    // Raw 8N1 at the baud rate; a read waits at most `first_byte_wait_ms` (rounded up to tenths
    // of a second, at most 25.5 s) for its first byte. False when the port is not open or the
    // device refuses the settings.
    bool configure(int baud, unsigned first_byte_wait_ms);

    // Reads up to `capacity` bytes: those already waiting at once, else the first to arrive
    // within the configured wait. `count` receives the bytes read (0 unless data). An
    // interrupt ends the wait at once with no_data.
    read_result read(void* buffer, std::size_t capacity, std::size_t& count);

    // Makes the read under way, or else the next read, return no_data at once; callable from
    // any thread while the object lives, whether the port is open or not, so that a reader
    // asked to stop need not wait out its read.
    void interrupt();

    // The output baud rate the device reports, -1 when it cannot be read.
    int baud_rate() const;

private:
    int handle_ = -1;
    unsigned wait_ms_ = 1000;
    // Signalled by interrupt and watched by read beside the port; lives as long as the object
    // (not one open), so interrupt never meets a closed handle. -1 when the system gave none:
    // reads then wait out their time.
    int wake_ = -1;
};

// The two ends of a pseudo-terminal, for tests that play a receiver: bytes written to the master
// arrive at the slave device, which a serial_port_t opens by its path.
class pseudo_terminal_t {
public:
    pseudo_terminal_t() = default;
    pseudo_terminal_t(const pseudo_terminal_t&) = delete;
    pseudo_terminal_t& operator=(const pseudo_terminal_t&) = delete;
    ~pseudo_terminal_t();

    // Makes a new pair whose slave side is raw. False on failure.
    bool open();
    // The slave device's path ("/dev/pts/N"); empty when not open.
    const std::string& slave_path() const { return slave_path_; }
    // Writes all bytes to the master; false on failure.
    bool write(const void* bytes, std::size_t n);
    // Closes both ends: a reader of the slave sees a hang-up.
    void close();
    // The baud rate the slave side is configured to, -1 when it cannot be read.
    int slave_baud_rate() const;

private:
    int master_ = -1;
    int slave_ = -1;  // held open so the slave keeps its settings between a reader's opens
    std::string slave_path_;
};

}  // namespace platform
