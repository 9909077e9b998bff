// COMPort: the read loop over one serial port, turning what the port gives into events.
//
// It lives on the stack of the thread that reads (a source's reader, or a probe's caller).
// Handlers of OnTimeout and OnReadError decide, through the reconnect flag, whether the loop
// closes and reopens the port and goes on, or ends.
#pragma once

#include "gis/system/event.h"
#include "platform/serial_port.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Mirelon::GPS {

class COMPort {
public:
    static constexpr unsigned kNoLimit = ~0u;
    static constexpr unsigned kDefaultTimeoutMs = 3000;
    static constexpr int kDefaultSpeed = 4800;
    static constexpr unsigned kBytesPerRead = 256;

    COMPort() = default;
    COMPort(const COMPort&) = delete;
    COMPort& operator=(const COMPort&) = delete;
    ~COMPort();

    // Opens a port by name (a device file name such as "ttyUSB0"), closing an open one first;
    // only names the machine lists as serial ports are opened. When it opens, it is configured
    // with the default time-out and speed. True when the port is open.
    bool Open(const std::string& name);
    void Close();
    bool IsOpen() const { return port_.is_open(); }
    const std::string& Name() const { return name_; }

    // Stores the no-data time-out and the speed (both re-applied on reconnects) and, when the
    // port is open, configures it raw 8N1 at that speed with reads that wait at most
    // `firstByteWaitMs` for their first byte. False when the port is not open or refuses the
    // settings (an unusable baud rate): reading it would give garbled bytes or none.
    bool Configure(unsigned timeoutMs, int speed);
    void SetFirstByteWait(unsigned ms) { firstByteWaitMs_ = ms; }

    // Reads until `running` is cleared (by a handler or by RequestStop) or, unless the limit is
    // kNoLimit, until `limitMs` have passed. Returns at once when the port is not open.
    void ReadLoop(unsigned limitMs);

    // Ends a running ReadLoop after its current read, and makes any later ReadLoop return at
    // once; callable from any thread. A port is read by one reader run, so a stop asked just
    // before that run's loop begins must still end it.
    void RequestStop()
    {
        stopRequested_ = true;
        running_ = false;
        port_.interrupt();  // a read waiting for its first byte returns at once
    }

    // Read attempts so far (tests count them to show that nothing spins).
    uint64_t Reads() const { return reads_; }

    Event3<COMPort*, const unsigned char*, unsigned> OnData;
    // No byte within the time-out. The handler sets *reconnect to go on.
    Event2<COMPort*, bool*> OnTimeout;
    // A failed read, a hang-up included. The handler sets *reconnect to go on.
    Event2<COMPort*, bool*> OnReadError;

private:
    void Reopen();

    platform::serial_port_t port_;
    std::string name_;
    unsigned timeoutMs_ = kDefaultTimeoutMs;
    unsigned firstByteWaitMs_ = 1000;
    int speed_ = kDefaultSpeed;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};  // set by RequestStop, never cleared
    std::atomic<uint64_t> reads_{0};
};

}  // namespace Mirelon::GPS
