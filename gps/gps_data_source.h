// GPS data sources: where NMEA text comes from and where GPS knowledge lives.
//
// GPSDataSource is the common base with the events. GPSCOMDataSource reads a serial port and can
// probe a port for a receiver; GPSFileDataSource replays an NMEA log file. A started source runs
// one reader thread that feeds its GPSFilter, merges what the filter reports into one
// GPSPosition (coordinates turned into decimal degrees) and fires its events with a copy of the
// merged record.
//
// Threads: subscribe before Start and unsubscribe after Stop. Events fire on the reader thread,
// outside the source's lock; GetPosition may be called from any thread. Stop ends the reader and
// joins it (it cuts short the reader's pauses and a serial read waiting for its first byte, so
// this takes at most the handler or the file read under way); Stop called from a handler on the
// reader thread only asks it to end. Start called from a handler on the reader thread is refused
// (std::logic_error): the reader would have to join itself. The destructor stops.
#pragma once

#include "core/lock.h"
#include "core/str.h"
#include "gis/system/event.h"
#include "gis/system/gis_thread.h"
#include "gps/gps_filter.h"
#include "gps/gps_position.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Mirelon::GPS {

class COMPort;
class PortSearchProgress;

// Waits and pauses of the sources, in milliseconds. Tests shorten them.
struct GPSTiming {
    unsigned openRetryMs = 1000;      // pause after a failed attempt to open the serial port
    unsigned noDataTimeoutMs = 3000;  // silence after which a serial port counts as timed out
    unsigned firstByteWaitMs = 1000;  // longest wait of one serial read for its first byte
    unsigned errorPauseMs = 1000;     // pause after a reported serial error
    unsigned probeListenMs = 3000;    // listening time of a port probe
    unsigned maxReplayGapMs = 5000;   // longest pause between two time stamps of a replayed log
};

// How a log file is replayed.
enum class ReplayPace {
    Timestamps,      // each new time stamp of the log waits for the time it says has passed
    AsFastAsPossible,
};

class GPSDataSource : public System::ClassIdObject {
public:
    static constexpr int32_t kClassId = GpsClassIds::DataSource;

    GPSDataSource() = default;
    GPSDataSource(const GPSDataSource&) = delete;
    GPSDataSource& operator=(const GPSDataSource&) = delete;
    ~GPSDataSource() override;

    void* CastTo(int32_t id) override { return id == kClassId ? this : nullptr; }
    int32_t GetClassId() const override { return kClassId; }

    // A copy of the merged record; the base answers an empty one.
    virtual GPSPosition GetPosition();
    // Sets the source going and fires OnStarted; the base has nothing else to start.
    virtual void Start() { OnStarted.Emit(this); }
    virtual void Stop() {}
    // True when a receiver answers on the named port at the speed; the base answers false.
    virtual bool Probe(const ravel::str_t& port, int speed, PortSearchProgress* progress);
    // True on the thread that reads for this source, inside its handlers; the base has none.
    virtual bool OnReaderThread() const { return false; }
    // True while a reader thread is inside its body; the base has none.
    virtual bool Running() const { return false; }

    // Start has set the source going. Fired on the thread that called Start, before any other
    // event of that start; a start that fails fires nothing.
    Event1<GPSDataSource*> OnStarted;
    // The four position events carry the whole merged record.
    Event2<GPSDataSource*, const GPSPosition&> OnUsedSatellites;    // a GSA was merged
    Event2<GPSDataSource*, const GPSPosition&> OnSatellitesInView;  // a GSV group was merged
    Event2<GPSDataSource*, const GPSPosition&> OnSatellitesUsed;    // a GGA was merged
    Event2<GPSDataSource*, const GPSPosition&> OnPosition;          // an RMC was merged
    Event1<GPSDataSource*> OnPortError;  // the device or file cannot be used
    Event1<GPSDataSource*> OnNoData;     // no data arrives, or a read fails
};

// What both kinds share: the reading filter, the merged record, the reader thread and the stop
// signal that cuts every pause short.
class GPSReaderSource : public GPSDataSource {
public:
    ~GPSReaderSource() override;

    GPSPosition GetPosition() override;
    // Ends and joins the reader of an earlier start, then starts a new one, fires OnStarted and
    // only then lets the new reader read. Throws std::logic_error on the reader thread itself,
    // leaving the reader as it is. When the system cannot start a thread, the
    // std::system_error is passed on with no reader running and no event fired.
    void Start() override;
    void Stop() override;
    bool OnReaderThread() const override;

    bool Running() const override { return running_; }

protected:
    GPSReaderSource();

    // The kind's reader body.
    virtual void ReadBody() = 0;
    // Called by Start once the reader of an earlier start has ended and the new reader's thread
    // has started, before that reader reads (it waits meanwhile).
    virtual void PrepareRun() {}
    // Asks a reader blocked in a read to return soon; called by Stop after the stop flag is set.
    virtual void InterruptRead() {}
    // Starts the thread record with the reader's body (throws std::system_error when the system
    // cannot); a kind that must start its threads otherwise may override it.
    virtual void StartThread(System::Thread& thread, std::unique_ptr<delegate_t> body);

    bool StopRequested() const { return stop_; }
    // Waits up to `ms` or until Stop; true when stopped.
    bool PauseUnlessStopped(unsigned ms);

    GPSFilter filter_;  // fed by the reader thread only

private:
    void ReaderThread();
    void FilterUsedSatellites(GPSFilter*, const std::vector<int32_t>& used);
    void FilterSatellitesInView(GPSFilter*, const GPSSatelliteInView* satellites, int32_t n);
    void FilterSatellitesUsed(GPSFilter*, int32_t n);
    void FilterPosition(GPSFilter*, const GPSPosition& position);

    ravel::lock_t lock_;
    GPSPosition merged_;  // guarded by lock_
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    mutable std::mutex stopLock_;
    std::condition_variable stopSignal_;  // notified by Stop and by Start's release, with stopLock_
    // Set by Start once OnStarted has fired; the new reader waits for it (or for a stop) before
    // its body, so that no event of the run comes before OnStarted. Guarded by stopLock_.
    bool released_ = false;
    // The reader's thread record, set by Start and taken by the Stop that joins it; a source
    // replaced from a handler is stopped on another thread than the one that started it.
    // Guarded by stopLock_.
    std::unique_ptr<System::Thread> thread_;
    // The running reader's thread; cleared when the reader ends, so that a later thread given
    // the same identifier is not taken for it. Guarded by stopLock_.
    std::thread::id readerId_;
};

class GPSCOMDataSource : public GPSReaderSource {
public:
    static constexpr int32_t kClassId = GpsClassIds::COMDataSource;

    // A source on the named port (a device file name such as "ttyUSB0") at the baud rate.
    GPSCOMDataSource(const ravel::str_t& port, int speed, const GPSTiming& timing = GPSTiming());
    ~GPSCOMDataSource() override;

    void* CastTo(int32_t id) override;
    int32_t GetClassId() const override { return kClassId; }

    bool Probe(const ravel::str_t& port, int speed, PortSearchProgress* progress) override;

    // Serial read attempts of the reader so far (tests show with it that nothing spins).
    uint64_t ReadAttempts() const { return readAttempts_; }

private:
    void ReadBody() override;
    void InterruptRead() override;
    void PortData(COMPort* port, const unsigned char* bytes, unsigned n);
    void PortTimeout(COMPort* port, bool* reconnect);
    void PortReadError(COMPort* port, bool* reconnect);
    void PortFailure(COMPort* port, bool* reconnect, bool timedOut);
    void ProbeData(COMPort* port, const unsigned char* bytes, unsigned n);

    const std::string portName_;
    const int speed_;
    const GPSTiming timing_;
    GPSFilter probeFilter_;             // used by Probe on the caller's thread
    bool errorSeen_ = false;            // reader thread only
    std::atomic<uint64_t> readAttempts_{0};
    std::mutex portLock_;
    COMPort* activePort_ = nullptr;  // the reader's port while it reads; guarded by portLock_
};

class GPSFileDataSource : public GPSReaderSource {
public:
    static constexpr int32_t kClassId = GpsClassIds::FileDataSource;

    GPSFileDataSource(const ravel::str_t& path, ReplayPace pace = ReplayPace::Timestamps,
                      const GPSTiming& timing = GPSTiming());
    ~GPSFileDataSource() override;

    void* CastTo(int32_t id) override;
    int32_t GetClassId() const override { return kClassId; }

    // True once the reader of the last Start has reached the end of the file (or failed) and
    // ended. A later Start replays the file from its beginning.
    bool Finished() const { return finished_; }
    // Waits up to `ms` for Finished; true when finished.
    bool WaitFinished(unsigned ms);

private:
    void ReadBody() override;
    void PrepareRun() override;
    // Waits until the time stamp of a log line, if it carries a later one, has come.
    void PaceLine(const std::string& line);

    const std::string path_;
    const ReplayPace pace_;
    const GPSTiming timing_;
    int64_t lastStampMs_ = -1;  // time of day of the last time stamp replayed; reader only
    std::atomic<bool> finished_{false};
    std::mutex finishedLock_;
    std::condition_variable finishedSignal_;
};

}  // namespace Mirelon::GPS
