#include "gps/gps_main.h"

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
    retired_.clear();
}

// One Start under way on the calling thread. Starts nest when a listener of OnRunningChanged
// (true) starts the controller again: the source whose Start announced it is then replaced
// while that Start is still on the stack, so replaced sources are kept until the outermost
// Start ends. Each Start also learns whether the source it started announced itself.
struct GPSMain::StartUnderWay {
    explicit StartUnderWay(GPSMain& main) : main(main), outer(main.announced_)
    {
        main.announced_ = &announced;
        ++main.startDepth_;
    }
    ~StartUnderWay()
    {
        main.announced_ = outer;
        if (--main.startDepth_ == 0)
            main.DestroyRetired();
    }
    StartUnderWay(const StartUnderWay&) = delete;
    StartUnderWay& operator=(const StartUnderWay&) = delete;

    GPSMain& main;
    bool* const outer;
    bool announced = false;
};

void GPSMain::DestroyRetired()
{
    if (startDepth_ > 0)
        return;  // a replaced source may still be inside its own Start
    std::erase_if(retired_, [](const std::unique_ptr<GPSDataSource>& source) { return !source->OnReaderThread(); });
}

void GPSMain::Start()
{
    if (!config.IsComplete())
        return;
    DestroyRetired();
    std::unique_ptr<GPSDataSource> fresh = MakeSource();
    const bool replacing = source_ != nullptr;
    if (source_) {
        source_->Stop();
        Unsubscribe(*source_);
        // Called from a handler of the old source: its reader is still inside that handler and
        // goes on after it; the source is destroyed (its reader joined) from another thread.
        // Called from a listener of a Start's announcement: that source's Start is still under
        // way and goes on after it.
        if (source_->OnReaderThread() || startDepth_ > 0)
            retired_.push_back(std::move(source_));
    }
    source_ = std::move(fresh);
    Subscribe(*source_);
    // OnRunningChanged (true) comes from SourceStarted, inside Start, once the reader exists.
    StartUnderWay start(*this);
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
    DestroyRetired();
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

void GPSMain::SourceStarted(GPSDataSource*)
{
    if (announced_)
        *announced_ = true;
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
