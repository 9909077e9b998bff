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

void GPSMain::DestroyRetired()
{
    std::erase_if(retired_, [](const std::unique_ptr<GPSDataSource>& source) { return !source->OnReaderThread(); });
}

void GPSMain::Start()
{
    if (!config.IsComplete())
        return;
    DestroyRetired();
    std::unique_ptr<GPSDataSource> fresh;
    if (config.kind == GPSConfig::SerialPort)
        fresh = std::make_unique<GPSCOMDataSource>(config.portName, config.speed, config.timing);
    else
        fresh = std::make_unique<GPSFileDataSource>(config.logFilePath, config.replayPace, config.timing);
    if (source_) {
        source_->Stop();
        Unsubscribe(*source_);
        // Called from a handler of the old source: its reader is still inside that handler and
        // goes on after it; the source is destroyed (its reader joined) from another thread.
        if (source_->OnReaderThread())
            retired_.push_back(std::move(source_));
    }
    source_ = std::move(fresh);
    Subscribe(*source_);
    OnRunningChanged.Emit(this, true);
    source_->Start();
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
    source.OnUsedSatellites.Add(MakeDelegate(this, &GPSMain::SourceUsedSatellites));
    source.OnSatellitesInView.Add(MakeDelegate(this, &GPSMain::SourceSatellitesInView));
    source.OnSatellitesUsed.Add(MakeDelegate(this, &GPSMain::SourceSatellitesUsed));
    source.OnPosition.Add(MakeDelegate(this, &GPSMain::SourcePosition));
    source.OnPortError.Add(MakeDelegate(this, &GPSMain::SourcePortError));
    source.OnNoData.Add(MakeDelegate(this, &GPSMain::SourceNoData));
}

void GPSMain::Unsubscribe(GPSDataSource& source)
{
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
