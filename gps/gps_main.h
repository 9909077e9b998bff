// GPSMain: the one object through which the application uses GPS. It holds the settings
// (GPSConfig), makes the data source they call for, starts and stops it, and re-publishes the
// source's events under its own name, so that listeners subscribe once and survive the
// replacement of the source. SearchPort finds the serial port a receiver answers on.
#pragma once

#include "core/str.h"
#include "gis/system/event.h"
#include "gps/gps_data_source.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace Mirelon::GPS {

class GPSConfig : public System::ClassIdObject {
public:
    static constexpr int32_t kClassId = GpsClassIds::Config;
    enum Kind : int32_t { None = 0, SerialPort = 2, LogFile = 3 };

    void* CastTo(int32_t id) override { return id == kClassId ? this : nullptr; }
    int32_t GetClassId() const override { return kClassId; }

    // A serial port with a name, or a log file with a path.
    bool IsComplete() const;

    int32_t kind = None;
    ravel::str_t portName;  // a device file name such as "ttyUSB0", for SerialPort
    int32_t speed = 4800;   // baud rate, for SerialPort
    ravel::str_t logFilePath;  // for LogFile
    ReplayPace replayPace = ReplayPace::Timestamps;  // for LogFile
    GPSTiming timing;
};

// Receives the progress of a port search; called on the searching thread.
class PortSearchProgress {
public:
    virtual ~PortSearchProgress() = default;
    virtual void SetPos(int32_t position) = 0;
    virtual void SetRange(int32_t low, int32_t high) = 0;
    // Names the port about to be probed. False when the report could not be shown (for example
    // a window that never became ready within its bounded wait): the search then ends like a
    // cancelled one.
    virtual bool SetCurrentPort(const ravel::str_t& name) = 0;
    virtual bool IsCancelled() = 0;
};

class GPSMain : public System::ClassIdObject {
public:
    static constexpr int32_t kClassId = GpsClassIds::Main;

    GPSMain() = default;
    GPSMain(const GPSMain&) = delete;
    GPSMain& operator=(const GPSMain&) = delete;
    ~GPSMain() override;

    void* CastTo(int32_t id) override { return id == kClassId ? this : nullptr; }
    int32_t GetClassId() const override { return kClassId; }

    // With a complete configuration: replaces the current source (stopping and destroying the
    // old one) with a new one and starts it; OnRunningChanged (true) fires once its reader
    // exists, before any event of the new source. Otherwise nothing. When the new source cannot
    // be started (std::system_error from a thread start), the error is passed on: it stays, not
    // running, as the current source, and OnRunningChanged (false) fires when an earlier source
    // was stopped for it, so that listeners do not take the stopped reader for a running one.
    // It may be called from a handler of this controller's events, on the reader thread of the
    // current source, while the owner makes no other call (the owner's own Start may still be
    // finishing): that old source cannot be destroyed on its own thread, so it is kept, stopped
    // and unsubscribed, until a later Start, Stop or the destructor may destroy it. It may also
    // be called from a listener of OnRunningChanged (true), inside the Start that announces: the
    // source being started is then replaced and kept until that Start ends. A call on a reader
    // thread destroys only kept sources whose reader has ended, so that two readers never wait
    // for each other; a call on another thread destroys every kept source it may.
    void Start();
    // Stops the current source, if any (it stays until the next Start), and fires
    // OnRunningChanged (false).
    void Stop();

    // The source made by the last Start, or null.
    GPSDataSource* Source() const { return source_.get(); }

    // Probes the ports in list order, each for the probe's listening time, until one answers.
    // `index` becomes the position of that port, or -1; `status` becomes 0 when one answered and
    // is left unchanged otherwise. Runs on the caller's thread and touches no GPSMain.
    static void SearchPort(const std::vector<ravel::str_t>& ports, PortSearchProgress* progress,
                           int speed, int& index, int& status, const GPSTiming& timing = GPSTiming());

    Event2<GPSMain*, bool> OnRunningChanged;
    // Re-published events of the current source; the first argument is this GPSMain.
    Event2<GPSMain*, const GPSPosition&> OnUsedSatellites;
    Event2<GPSMain*, const GPSPosition&> OnSatellitesInView;
    Event2<GPSMain*, const GPSPosition&> OnSatellitesUsed;
    Event2<GPSMain*, const GPSPosition&> OnPosition;
    Event1<GPSMain*> OnPortError;
    Event1<GPSMain*> OnNoData;

    GPSConfig config;  // read by Start only

protected:
    // The source the configuration calls for (called by Start with a complete configuration).
    virtual std::unique_ptr<GPSDataSource> MakeSource() const;

private:
    void Subscribe(GPSDataSource& source);
    void Unsubscribe(GPSDataSource& source);
    void SourceUsedSatellites(GPSDataSource*, const GPSPosition& position);
    void SourceSatellitesInView(GPSDataSource*, const GPSPosition& position);
    void SourceSatellitesUsed(GPSDataSource*, const GPSPosition& position);
    void SourcePosition(GPSDataSource*, const GPSPosition& position);
    void SourceStarted(GPSDataSource*);
    void SourcePortError(GPSDataSource*);
    void SourceNoData(GPSDataSource*);

    // True when the calling thread reads for the current source or a retired one (a call from
    // a handler). Reads source_, so only a caller of Start or Stop may ask.
    bool CalledFromAReader() const;
    // Destroys the retired sources that may be destroyed on the calling thread: none that is
    // being started or reads on this thread, and, for a caller on a reader thread, none whose
    // reader still runs (it might be waiting for this thread). They are destroyed outside
    // retiredLock_, since destroying a source joins its reader.
    void DestroyRetired(bool calledFromAReader);

    // Written only by a caller of Start or Stop (the owner, or a handler acting for it).
    std::unique_ptr<GPSDataSource> source_;
    struct StartUnderWay;
    // The innermost Start under way on this thread, of any controller; each links to the one
    // it is nested in (see StartUnderWay).
    static thread_local StartUnderWay* innermostStart_;
    // A Start that has let its source's reader go is still finishing on its thread while that
    // reader's handler may start or stop this controller: what both touch is guarded here.
    mutable std::mutex retiredLock_;
    // Stopped and unsubscribed sources that could not be destroyed when they were replaced:
    // their reader was the caller, or a Start was still under way on them. Guarded by
    // retiredLock_.
    std::vector<std::unique_ptr<GPSDataSource>> retired_;
    // The sources whose Start is under way, on any thread; none is destroyed before its Start
    // has returned. Guarded by retiredLock_.
    std::vector<const GPSDataSource*> starting_;
};

// GPSMain::SearchPort on a thread of its own, for a caller that must not block for the whole
// search (a window's thread). The search is cancelled through the progress receiver; its wait
// is bounded, and the destructor joins the thread (the search itself ends after the port being
// probed once the receiver reports cancelled).
class PortSearch {
public:
    PortSearch(std::vector<ravel::str_t> ports, PortSearchProgress* progress, int speed,
               const GPSTiming& timing = GPSTiming());
    PortSearch(const PortSearch&) = delete;
    PortSearch& operator=(const PortSearch&) = delete;
    ~PortSearch();

    // Waits up to `ms` for the search to end; false when it is still running.
    bool WaitFinished(unsigned ms);
    // The results of an ended search (see GPSMain::SearchPort); index -1 and status -1 before.
    int Index() const { return index_; }
    int Status() const { return status_; }

private:
    void Run();

    const std::vector<ravel::str_t> ports_;
    PortSearchProgress* const progress_;
    const int speed_;
    const GPSTiming timing_;
    std::atomic<int> index_{-1};
    std::atomic<int> status_{-1};
    bool finished_ = false;  // guarded by lock_
    std::mutex lock_;
    std::condition_variable finishedSignal_;
    System::Thread thread_;
};

}  // namespace Mirelon::GPS
