#include "gps/gps_main.h"

#include <algorithm>
#include <chrono>

namespace Mirelon::GPS {

bool GPSConfig::IsComplete() const
{
    return (kind == SerialPort && !portName.empty()) || (kind == LogFile && !logFilePath.empty());
}

GPSMain::~GPSMain()
{
    if (source_) {
        source_->Stop();
        Unsubscribe(*source_);
        source_.reset();
    }
    std::vector<std::unique_ptr<GPSDataSource>> retired;
    {
        std::lock_guard<std::mutex> guard(retiredLock_);
        retired.swap(retired_);
    }
    retired.clear();  // joins readers that may still be finishing a Start of their own
}

thread_local GPSMain::StartUnderWay* GPSMain::innermostStart_ = nullptr;

// One Start under way, from the moment its source is the current one until it returns. While
// it lasts, the source is listed as being started, so that no thread destroys it under the
// Start's feet: a listener of OnRunningChanged (true) may replace it on this thread, and once
// its reader runs, a handler on that reader may replace it too. Frames nest per thread (a
// listener's Start inside a Start), so that the source's OnStarted, which fires on this thread,
// tells the Start of that source that it was announced. Everything a frame touches is its own,
// thread-local or guarded by retiredLock_: the frame ends while a reader may be inside Start.
struct GPSMain::StartUnderWay {
    StartUnderWay(GPSMain& main, const GPSDataSource& source, bool calledFromAReader)
        : main(main), source(source), calledFromAReader(calledFromAReader), outer(innermostStart_)
    {
        {
            std::lock_guard<std::mutex> guard(main.retiredLock_);
            main.starting_.push_back(&source);
        }
        innermostStart_ = this;
    }
    ~StartUnderWay()
    {
        innermostStart_ = outer;
        {
            std::lock_guard<std::mutex> guard(main.retiredLock_);
            main.starting_.erase(std::find(main.starting_.begin(), main.starting_.end(), &source));
        }
        main.DestroyRetired(calledFromAReader);
    }
    StartUnderWay(const StartUnderWay&) = delete;
    StartUnderWay& operator=(const StartUnderWay&) = delete;

    GPSMain& main;
    const GPSDataSource& source;
    const bool calledFromAReader;
    StartUnderWay* const outer;
    bool announced = false;  // the source fired OnStarted
};

bool GPSMain::CalledFromAReader() const
{
    if (source_ && source_->OnReaderThread())
        return true;
    std::lock_guard<std::mutex> guard(retiredLock_);
    return std::any_of(retired_.begin(), retired_.end(),
                       [](const std::unique_ptr<GPSDataSource>& source) { return source->OnReaderThread(); });
}

void GPSMain::DestroyRetired(bool calledFromAReader)
{
    std::vector<std::unique_ptr<GPSDataSource>> doomed;
    {
        std::lock_guard<std::mutex> guard(retiredLock_);
        for (auto it = retired_.begin(); it != retired_.end();) {
            const GPSDataSource& source = **it;
            const bool keep = std::find(starting_.begin(), starting_.end(), &source) != starting_.end() ||
                              source.OnReaderThread() || (calledFromAReader && source.Running());
            if (keep) {
                ++it;
            } else {
                doomed.push_back(std::move(*it));
                it = retired_.erase(it);
            }
        }
    }
    doomed.clear();
}

void GPSMain::Start()
{
    if (!config.IsComplete())
        return;
    const bool fromReader = CalledFromAReader();
    DestroyRetired(fromReader);
    std::unique_ptr<GPSDataSource> fresh = MakeSource();
    const bool replacing = source_ != nullptr;
    if (source_) {
        source_->Stop();
        Unsubscribe(*source_);
        // Called from a handler of the old source: its reader is still inside that handler and
        // goes on after it; the source is destroyed (its reader joined) from another thread.
        // Called from a listener of a Start's announcement, or while the Start that let the old
        // source's reader go is finishing: that Start goes on after this one.
        bool keep = source_->OnReaderThread();
        std::lock_guard<std::mutex> guard(retiredLock_);
        keep = keep || std::find(starting_.begin(), starting_.end(), source_.get()) != starting_.end();
        if (keep)
            retired_.push_back(std::move(source_));
    }
    source_ = std::move(fresh);
    Subscribe(*source_);
    // OnRunningChanged (true) comes from SourceStarted, inside Start, once the reader exists.
    StartUnderWay start(*this, *source_, fromReader);
    try {
        source_->Start();
    } catch (...) {
        if (replacing && !start.announced)
            OnRunningChanged.Emit(this, false);
        throw;
    }
}

std::unique_ptr<GPSDataSource> GPSMain::MakeSource() const
{
    if (config.kind == GPSConfig::SerialPort)
        return std::make_unique<GPSCOMDataSource>(config.portName, config.speed, config.timing);
    return std::make_unique<GPSFileDataSource>(config.logFilePath, config.replayPace, config.timing);
}

void GPSMain::Stop()
{
    DestroyRetired(CalledFromAReader());
    if (source_)
        source_->Stop();
    OnRunningChanged.Emit(this, false);
}

void GPSMain::Subscribe(GPSDataSource& source)
{
    source.OnStarted.Add(MakeDelegate(this, &GPSMain::SourceStarted));
    source.OnUsedSatellites.Add(MakeDelegate(this, &GPSMain::SourceUsedSatellites));
    source.OnSatellitesInView.Add(MakeDelegate(this, &GPSMain::SourceSatellitesInView));
    source.OnSatellitesUsed.Add(MakeDelegate(this, &GPSMain::SourceSatellitesUsed));
    source.OnPosition.Add(MakeDelegate(this, &GPSMain::SourcePosition));
    source.OnPortError.Add(MakeDelegate(this, &GPSMain::SourcePortError));
    source.OnNoData.Add(MakeDelegate(this, &GPSMain::SourceNoData));
}

void GPSMain::Unsubscribe(GPSDataSource& source)
{
    source.OnStarted.Remove(MakeDelegate(this, &GPSMain::SourceStarted));
    source.OnUsedSatellites.Remove(MakeDelegate(this, &GPSMain::SourceUsedSatellites));
    source.OnSatellitesInView.Remove(MakeDelegate(this, &GPSMain::SourceSatellitesInView));
    source.OnSatellitesUsed.Remove(MakeDelegate(this, &GPSMain::SourceSatellitesUsed));
    source.OnPosition.Remove(MakeDelegate(this, &GPSMain::SourcePosition));
    source.OnPortError.Remove(MakeDelegate(this, &GPSMain::SourcePortError));
    source.OnNoData.Remove(MakeDelegate(this, &GPSMain::SourceNoData));
}

void GPSMain::SourceUsedSatellites(GPSDataSource*, const GPSPosition& position)
{
    OnUsedSatellites.Emit(this, position);
}

void GPSMain::SourceSatellitesInView(GPSDataSource*, const GPSPosition& position)
{
    OnSatellitesInView.Emit(this, position);
}

void GPSMain::SourceSatellitesUsed(GPSDataSource*, const GPSPosition& position)
{
    OnSatellitesUsed.Emit(this, position);
}

void GPSMain::SourcePosition(GPSDataSource*, const GPSPosition& position)
{
    OnPosition.Emit(this, position);
}

void GPSMain::SourceStarted(GPSDataSource* source)
{
    // OnStarted fires on the thread of the Start under way on that source.
    for (StartUnderWay* start = innermostStart_; start; start = start->outer) {
        if (&start->source == source) {
            start->announced = true;
            break;
        }
    }
    OnRunningChanged.Emit(this, true);
}

void GPSMain::SourcePortError(GPSDataSource*)
{
    OnPortError.Emit(this);
}

void GPSMain::SourceNoData(GPSDataSource*)
{
    OnNoData.Emit(this);
}

void GPSMain::SearchPort(const std::vector<ravel::str_t>& ports, PortSearchProgress* progress, int speed,
                         int& index, int& status, const GPSTiming& timing)
{
    index = -1;
    const auto count = static_cast<int32_t>(ports.size());
    if (progress)
        progress->SetRange(0, count);
    GPSCOMDataSource probe(ravel::str_t(), speed, timing);  // never started
    bool stopped = false;
    for (int32_t i = 0; i < count; ++i) {
        if (progress) {
            if (progress->IsCancelled()) {
                stopped = true;
                break;
            }
            progress->SetPos(i);
            if (!progress->SetCurrentPort(ports[static_cast<std::size_t>(i)])) {
                stopped = true;
                break;
            }
        }
        if (probe.Probe(ports[static_cast<std::size_t>(i)], speed, progress)) {
            index = i;
            status = 0;
            break;
        }
    }
    // A search that ends early on a found port still shows full progress.
    if (progress && !stopped && !progress->IsCancelled())
        progress->SetPos(count);
}

PortSearch::PortSearch(std::vector<ravel::str_t> ports, PortSearchProgress* progress, int speed,
                       const GPSTiming& timing)
    : ports_(std::move(ports)), progress_(progress), speed_(speed), timing_(timing)
{
    thread_.Start(MakeDelegate(this, &PortSearch::Run));
}

PortSearch::~PortSearch()
{
    thread_.Join();
}

void PortSearch::Run()
{
    int index = -1, status = -1;
    try {
        GPSMain::SearchPort(ports_, progress_, speed_, index, status, timing_);
    } catch (...) {
        index = -1;  // a failed search found nothing
    }
    index_ = index;
    status_ = status;
    {
        std::lock_guard<std::mutex> guard(lock_);
        finished_ = true;
    }
    finishedSignal_.notify_all();
}

bool PortSearch::WaitFinished(unsigned ms)
{
    std::unique_lock<std::mutex> guard(lock_);
    return finishedSignal_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return finished_; });
}

}  // namespace Mirelon::GPS
