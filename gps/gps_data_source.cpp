#include "gps/gps_data_source.h"

#include "gps/com_port.h"
#include "gps/nmea_format.h"
#include "platform/file.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace Mirelon::GPS {

namespace {

// Satellites kept in the merged record.
constexpr int32_t kMergedSatellites = kPositionSatelliteSlots;
// Bytes per read of a log file.
constexpr std::size_t kFileBytesPerRead = 256;
// A log line longer than this is handed to the filter (which drops it) without pacing.
constexpr std::size_t kMaxPacedLine = 4096;

// Sets a flag under its lock when the scope ends, however it ends, and wakes its waiters.
template <class Flag>
struct SignalOnExit {
    std::mutex& lock;
    std::condition_variable& signal;
    Flag& flag;
    ~SignalOnExit()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            flag = true;
        }
        signal.notify_all();
    }
};

}  // namespace

GPSDataSource::~GPSDataSource() = default;

GPSPosition GPSDataSource::GetPosition()
{
    return GPSPosition();
}

bool GPSDataSource::Probe(const ravel::str_t&, int, PortSearchProgress*)
{
    return false;
}

// ---------------------------------------------------------------------------------------------
// Reader machinery shared by both kinds.

GPSReaderSource::GPSReaderSource()
{
    filter_.OnUsedSatellites.Add(MakeDelegate(this, &GPSReaderSource::FilterUsedSatellites));
    filter_.OnSatellitesInView.Add(MakeDelegate(this, &GPSReaderSource::FilterSatellitesInView));
    filter_.OnSatellitesUsed.Add(MakeDelegate(this, &GPSReaderSource::FilterSatellitesUsed));
    filter_.OnPosition.Add(MakeDelegate(this, &GPSReaderSource::FilterPosition));
}

GPSReaderSource::~GPSReaderSource()
{
    Stop();
    filter_.OnUsedSatellites.Remove(MakeDelegate(this, &GPSReaderSource::FilterUsedSatellites));
    filter_.OnSatellitesInView.Remove(MakeDelegate(this, &GPSReaderSource::FilterSatellitesInView));
    filter_.OnSatellitesUsed.Remove(MakeDelegate(this, &GPSReaderSource::FilterSatellitesUsed));
    filter_.OnPosition.Remove(MakeDelegate(this, &GPSReaderSource::FilterPosition));
}

GPSPosition GPSReaderSource::GetPosition()
{
    ravel::scoped_lock_t guard(lock_);
    return merged_;
}

void GPSReaderSource::Start()
{
    // From a handler, Stop below could not join the running reader, and replacing its thread
    // record would make the reader join itself.
    if (OnReaderThread())
        throw std::logic_error("a GPS source cannot be started from its own reader thread");
    Stop();  // a reader of an earlier start is ended and joined first
    {
        std::lock_guard<std::mutex> guard(stopLock_);
        auto thread = std::make_unique<System::Thread>();
        released_ = false;
        // A thread that cannot be started leaves the source as the run before left it.
        StartThread(*thread, MakeDelegate(this, &GPSReaderSource::ReaderThread));
        // The new reader waits for this lock and the release before it reads.
        PrepareRun();
        // The reader cannot end before this lock is released, so it cannot clear these first.
        stop_ = false;
        running_ = true;
        readerId_ = thread->Id();
        thread_ = std::move(thread);
    }
    // The reader waits for the release, also when a handler of OnStarted throws.
    const SignalOnExit<bool> release{stopLock_, stopSignal_, released_};
    OnStarted.Emit(this);
}

void GPSReaderSource::StartThread(System::Thread& thread, std::unique_ptr<delegate_t> body)
{
    thread.Start(std::move(body));
}

void GPSReaderSource::Stop()
{
    std::unique_ptr<System::Thread> thread;
    {
        std::lock_guard<std::mutex> guard(stopLock_);
        stop_ = true;
        // A handler on the reader thread cannot join its own thread: the reader ends by itself.
        if (readerId_ != std::this_thread::get_id())
            thread = std::move(thread_);
    }
    stopSignal_.notify_all();
    InterruptRead();
    if (thread)
        thread->Join();
}

bool GPSReaderSource::OnReaderThread() const
{
    std::lock_guard<std::mutex> guard(stopLock_);
    return readerId_ == std::this_thread::get_id();
}

bool GPSReaderSource::PauseUnlessStopped(unsigned ms)
{
    std::unique_lock<std::mutex> guard(stopLock_);
    return stopSignal_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void GPSReaderSource::ReaderThread()
{
    {
        std::unique_lock<std::mutex> guard(stopLock_);
        stopSignal_.wait(guard, [this] { return released_ || stop_.load(); });
    }
    try {
        ReadBody();
    } catch (...) {
        // A failure inside the reader ends it quietly; the source stays usable for Stop.
    }
    {
        std::lock_guard<std::mutex> guard(stopLock_);
        readerId_ = std::thread::id();
    }
    running_ = false;
}

void GPSReaderSource::FilterUsedSatellites(GPSFilter*, const std::vector<int32_t>& used)
{
    GPSPosition copy;
    {
        ravel::scoped_lock_t guard(lock_);
        merged_.usedSatellites = used;
        copy = merged_;
    }
    OnUsedSatellites.Emit(this, copy);
}

void GPSReaderSource::FilterSatellitesInView(GPSFilter*, const GPSSatelliteInView* satellites, int32_t n)
{
    n = std::clamp(n, 0, kMergedSatellites);
    GPSPosition copy;
    {
        ravel::scoped_lock_t guard(lock_);
        merged_.satellitesInViewCount = n;
        merged_.satellitesInViewCountPresent = true;
        for (int32_t i = 0; i < n; ++i)
            merged_.satellitesInView[static_cast<std::size_t>(i)] = satellites[i];
        copy = merged_;
    }
    OnSatellitesInView.Emit(this, copy);
}

void GPSReaderSource::FilterSatellitesUsed(GPSFilter*, int32_t n)
{
    GPSPosition copy;
    {
        ravel::scoped_lock_t guard(lock_);
        merged_.satellitesUsed = n;
        merged_.satellitesUsedPresent = true;
        copy = merged_;
    }
    OnSatellitesUsed.Emit(this, copy);
}

void GPSReaderSource::FilterPosition(GPSFilter*, const GPSPosition& position)
{
    GPSPosition incoming = position;
    if (incoming.latitudePresent)
        incoming.latitude = NmeaToDegrees(incoming.latitude);
    if (incoming.longitudePresent)
        incoming.longitude = NmeaToDegrees(incoming.longitude);
    GPSPosition copy;
    {
        ravel::scoped_lock_t guard(lock_);
        merged_.Merge(incoming);
        copy = merged_;
    }
    OnPosition.Emit(this, copy);
}

// ---------------------------------------------------------------------------------------------
// Serial port source.

GPSCOMDataSource::GPSCOMDataSource(const ravel::str_t& port, int speed, const GPSTiming& timing)
    : portName_(port.empty() ? std::string() : std::string(port.mb_str())), speed_(speed), timing_(timing)
{
}

GPSCOMDataSource::~GPSCOMDataSource()
{
    Stop();
}

void* GPSCOMDataSource::CastTo(int32_t id)
{
    return id == kClassId ? this : GPSReaderSource::CastTo(id);
}

void GPSCOMDataSource::InterruptRead()
{
    std::lock_guard<std::mutex> guard(portLock_);
    if (activePort_)
        activePort_->RequestStop();
}

void GPSCOMDataSource::ReadBody()
{
    errorSeen_ = false;
    COMPort port;
    port.SetFirstByteWait(timing_.firstByteWaitMs);
    port.OnData.Add(MakeDelegate(this, &GPSCOMDataSource::PortData));
    port.OnTimeout.Add(MakeDelegate(this, &GPSCOMDataSource::PortTimeout));
    port.OnReadError.Add(MakeDelegate(this, &GPSCOMDataSource::PortReadError));

    // Opening is retried until the device appears or the source is stopped; failures are quiet.
    // A port that opens but refuses the settings (an unusable baud rate, or a device going away
    // at that moment) is reported at once, as reading it would give garbled bytes or none and
    // at best end in a no-data report; it is closed and tried again after the error pause.
    while (!StopRequested()) {
        if (!port.Open(portName_)) {
            if (PauseUnlessStopped(timing_.openRetryMs))
                break;
            continue;
        }
        if (port.Configure(timing_.noDataTimeoutMs, speed_))
            break;
        port.Close();
        OnPortError.Emit(this);
        if (PauseUnlessStopped(timing_.errorPauseMs))
            break;
    }
    if (!StopRequested() && port.IsOpen()) {
        filter_.Reset();
        {
            std::lock_guard<std::mutex> guard(portLock_);
            activePort_ = &port;
        }
        if (!StopRequested())  // a Stop before activePort_ was set found nothing to interrupt
            port.ReadLoop(COMPort::kNoLimit);
        {
            std::lock_guard<std::mutex> guard(portLock_);
            activePort_ = nullptr;
        }
        readAttempts_ += port.Reads();
    }
    if (!port.IsOpen())
        OnPortError.Emit(this);
}

void GPSCOMDataSource::PortData(COMPort* port, const unsigned char* bytes, unsigned n)
{
    if (!StopRequested()) {
        filter_.Feed(bytes, n);
        errorSeen_ = false;
    }
    if (StopRequested())
        port->RequestStop();
}

void GPSCOMDataSource::PortTimeout(COMPort* port, bool* reconnect)
{
    PortFailure(port, reconnect, true);
}

void GPSCOMDataSource::PortReadError(COMPort* port, bool* reconnect)
{
    PortFailure(port, reconnect, false);
}

void GPSCOMDataSource::PortFailure(COMPort* port, bool* reconnect, bool timedOut)
{
    if (StopRequested()) {
        port->RequestStop();
        return;
    }
    *reconnect = true;
    // The port is reopened: what it gives next does not continue the line read so far.
    filter_.DropLine();
    // The first failure after good data reconnects silently; each further one is reported and
    // paces the reconnects.
    if (!errorSeen_) {
        errorSeen_ = true;
        return;
    }
    if (timedOut)
        OnNoData.Emit(this);
    else
        OnPortError.Emit(this);
    if (PauseUnlessStopped(timing_.errorPauseMs)) {
        *reconnect = false;
        port->RequestStop();
    }
}

void GPSCOMDataSource::ProbeData(COMPort*, const unsigned char* bytes, unsigned n)
{
    probeFilter_.Feed(bytes, n);
}

bool GPSCOMDataSource::Probe(const ravel::str_t& port, int speed, PortSearchProgress*)
{
    COMPort probe;
    probe.SetFirstByteWait(std::min(timing_.firstByteWaitMs, timing_.probeListenMs));
    if (port.empty() || !probe.Open(port.mb_str()))
        return false;
    // At a speed the port refuses, it would listen at another one and could answer for it.
    if (!probe.Configure(timing_.noDataTimeoutMs, speed))
        return false;
    probe.OnData.Add(MakeDelegate(this, &GPSCOMDataSource::ProbeData));
    probeFilter_.Reset();
    // Neither error event has a handler: the first time-out or read error ends the listening.
    probe.ReadLoop(timing_.probeListenMs);
    return probeFilter_.SentenceSeen();
}

// ---------------------------------------------------------------------------------------------
// Log file source.

GPSFileDataSource::GPSFileDataSource(const ravel::str_t& path, ReplayPace pace, const GPSTiming& timing)
    : path_(path.empty() ? std::string() : std::string(path.mb_str())), pace_(pace), timing_(timing)
{
}

GPSFileDataSource::~GPSFileDataSource()
{
    Stop();
}

void* GPSFileDataSource::CastTo(int32_t id)
{
    return id == kClassId ? this : GPSReaderSource::CastTo(id);
}

bool GPSFileDataSource::WaitFinished(unsigned ms)
{
    std::unique_lock<std::mutex> guard(finishedLock_);
    return finishedSignal_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return finished_.load(); });
}

void GPSFileDataSource::PrepareRun()
{
    // Each start replays the log from its beginning, as a receiver would send it afresh: the
    // filter does not derive a course and speed from the last fix of the previous run, and the
    // pacing starts over.
    {
        std::lock_guard<std::mutex> guard(finishedLock_);
        finished_ = false;
    }
    lastStampMs_ = -1;
    filter_.Reset();
}

void GPSFileDataSource::PaceLine(const std::string& line)
{
    if (pace_ != ReplayPace::Timestamps)
        return;
    // "$ttRMC," and "$ttGGA," carry the time of day hhmmss(.ss) in their first field.
    if (line.size() < 14 || line[0] != Nmea::kSentenceStart)
        return;
    const std::string type = line.substr(3, 4);
    if (type != "RMC," && type != "GGA,")
        return;
    int64_t digits[6];
    for (int i = 0; i < 6; ++i) {
        const char c = line[static_cast<std::size_t>(Nmea::kHeaderLength + i)];
        if (c < '0' || c > '9')
            return;
        digits[i] = c - '0';
    }
    const int64_t stampMs =
        ((digits[0] * 10 + digits[1]) * 3600 + (digits[2] * 10 + digits[3]) * 60 + digits[4] * 10 + digits[5]) * 1000;
    if (lastStampMs_ >= 0) {
        int64_t gap = stampMs - lastStampMs_;
        if (gap < -12 * 3600 * 1000)
            gap += 24 * 3600 * 1000;  // past midnight
        if (gap > 0)
            PauseUnlessStopped(static_cast<unsigned>(std::min<int64_t>(gap, timing_.maxReplayGapMs)));
    }
    if (lastStampMs_ < 0 || stampMs != lastStampMs_)
        lastStampMs_ = stampMs;
}

void GPSFileDataSource::ReadBody()
{
    const SignalOnExit<std::atomic<bool>> finishOnExit{finishedLock_, finishedSignal_, finished_};

    if (StopRequested())
        return;
    platform::file_t file;
    if (path_.empty() || !file.open(path_, platform::file_t::access::read_only)) {
        OnPortError.Emit(this);
        return;
    }
    // A log starts at the start of a line: the filter need not drop its first line.
    filter_.Feed("\n", 1);
    std::string pending;
    int64_t offset = 0;
    char buffer[kFileBytesPerRead];
    while (!StopRequested()) {
        const int64_t n = file.read_at(offset, buffer, sizeof buffer);
        if (n < 0) {
            OnNoData.Emit(this);
            return;
        }
        if (n == 0)
            break;  // end of the log
        offset += n;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t lineEnd;
        while (!StopRequested() && (lineEnd = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, lineEnd + 1);
            pending.erase(0, lineEnd + 1);
            PaceLine(line);
            filter_.Feed(line.data(), static_cast<unsigned>(line.size()));
        }
        if (pending.size() > kMaxPacedLine) {
            filter_.Feed(pending.data(), static_cast<unsigned>(pending.size()));
            pending.clear();
        }
    }
    if (!StopRequested() && !pending.empty()) {
        pending += '\n';
        filter_.Feed(pending.data(), static_cast<unsigned>(pending.size()));
    }
}

}  // namespace Mirelon::GPS
