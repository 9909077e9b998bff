#include "gps/com_port.h"

#include "platform/clock.h"

#include <algorithm>

namespace Mirelon::GPS {

namespace {

uint64_t NowMs()
{
    return platform::GetClock().NowMs();
}

bool Listed(const std::string& name)
{
    const std::vector<std::string> ports = platform::list_serial_ports();
    return std::find(ports.begin(), ports.end(), name) != ports.end();
}

}  // namespace

COMPort::~COMPort()
{
    Close();
    OnData.Clear();
    OnTimeout.Clear();
    OnReadError.Clear();
}

bool COMPort::Open(const std::string& name)
{
    Close();
    name_ = name;
    // A name from settings or from a caller reaches a device only when the machine lists it as
    // a serial port, so nothing else under the device folder is ever opened.
    if (!Listed(name) || !port_.open(platform::serial_device_path(name)))
        return false;
    Configure(kDefaultTimeoutMs, kDefaultSpeed);
    return true;
}

void COMPort::Close()
{
    port_.close();
}

bool COMPort::Configure(unsigned timeoutMs, int speed)
{
    timeoutMs_ = timeoutMs;
    speed_ = speed;
    return port_.is_open() && port_.configure(speed, firstByteWaitMs_);
}

void COMPort::Reopen()
{
    const std::string name = name_;
    const unsigned timeout = timeoutMs_;
    const int speed = speed_;
    // A port that reopens but refuses its settings is left closed: the next read fails and is
    // handled like any other read error, instead of reading at a speed nobody asked for.
    if (Open(name) && !Configure(timeout, speed))
        Close();
}

void COMPort::ReadLoop(unsigned limitMs)
{
    if (!IsOpen())
        return;
    running_ = true;
    const uint64_t start = NowMs();
    uint64_t lastData = start;
    unsigned char buffer[kBytesPerRead];
    while (running_ && !stopRequested_) {
        bool reconnect = false;
        const uint64_t now = NowMs();
        if (limitMs != kNoLimit && now - start > limitMs)
            return;
        if (now - lastData > timeoutMs_) {
            OnTimeout.Emit(this, &reconnect);
            if (reconnect) {
                Reopen();
                lastData = NowMs();
            } else {
                running_ = false;
            }
            continue;
        }
        ++reads_;
        std::size_t n = 0;
        switch (port_.read(buffer, sizeof buffer, n)) {
        case platform::serial_port_t::read_result::data:
            lastData = NowMs();
            OnData.Emit(this, buffer, static_cast<unsigned>(n));
            break;
        case platform::serial_port_t::read_result::no_data:
            break;
        case platform::serial_port_t::read_result::hang_up:
        case platform::serial_port_t::read_result::error:
            OnReadError.Emit(this, &reconnect);
            if (reconnect)
                Reopen();
            else
                running_ = false;
            break;
        }
    }
}

}  // namespace Mirelon::GPS
