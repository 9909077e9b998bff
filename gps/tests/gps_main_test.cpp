// The log-file source's merging, pacing and failures, and the GPS controller over it.
#include "gps/gps_data_source.h"
#include "gps/gps_main.h"
#include "gps/tests/gps_event_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mirelon::MakeDelegate;
using Mirelon::GPS::GPSConfig;
using Mirelon::GPS::GPSDataSource;
using Mirelon::GPS::GPSFileDataSource;
using Mirelon::GPS::GPSMain;
using Mirelon::GPS::GPSPosition;
using Mirelon::GPS::GPSTiming;
using Mirelon::GPS::ReplayPace;
using gps_test::WithChecksum;

class TempLog {
public:
    explicit TempLog(const std::vector<std::string>& sentences)
    {
        std::string pattern = (fs::temp_directory_path() / "ortelle_log_XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        path_ = pattern;
        std::ofstream out(path_, std::ios::binary);
        for (const std::string& s : sentences)
            out << s << "\r\n";
        if (fd >= 0)
            ::close(fd);
    }
    ~TempLog() { fs::remove(path_); }
    ravel::str_t Path() const { return ravel::str_t(path_.string().c_str()); }

private:
    fs::path path_;
};

std::string Rmc(const std::string& time, const std::string& status, const std::string& lat = "4807.038",
                const std::string& lon = "01131.000")
{
    return WithChecksum("GPRMC," + time + "," + status + "," + lat + ",N," + lon + ",E,0.0,0.0,230394,,");
}

struct Recorder {
    void Position(GPSDataSource*, const GPSPosition& p)
    {
        std::lock_guard<std::mutex> guard(lock);
        positions.push_back(p);
    }
    void InView(GPSDataSource*, const GPSPosition& p)
    {
        std::lock_guard<std::mutex> guard(lock);
        inView.push_back(p);
    }
    void PortError(GPSDataSource*) { ++portErrors; }
    void Started(GPSDataSource*) { ++starts; }
    std::mutex lock;
    std::vector<GPSPosition> positions, inView;
    std::atomic<int> portErrors{0}, starts{0};
};

// A log source whose reader thread the system refuses to start while `refuse` is set, as when
// the process has run out of threads.
class RefusedThreadSource : public GPSFileDataSource {
public:
    using GPSFileDataSource::GPSFileDataSource;
    std::atomic<bool> refuse{true};

protected:
    void StartThread(Mirelon::System::Thread& thread, std::unique_ptr<Mirelon::delegate_t> body) override
    {
        if (refuse)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        GPSFileDataSource::StartThread(thread, std::move(body));
    }
};

TEST(FileSource, MergesDecimalDegreesAndKeepsThemWhenTheFixIsLost)
{
    TempLog log({Rmc("123519", "A"), Rmc("123520", "V", "", "")});
    GPSFileDataSource source(log.Path(), ReplayPace::AsFastAsPossible);
    Recorder recorder;
    source.OnPosition.Add(MakeDelegate(&recorder, &Recorder::Position));
    source.Start();
    ASSERT_TRUE(source.WaitFinished(5000));
    source.Stop();
    ASSERT_EQ(recorder.positions.size(), 2u);  // the first line of a file is not dropped
    EXPECT_TRUE(recorder.positions[0].valid);
    EXPECT_NEAR(recorder.positions[0].latitude, 48.1173, 1e-9);
    EXPECT_NEAR(recorder.positions[0].longitude, 11.516666667, 1e-8);
    EXPECT_FALSE(recorder.positions[1].valid);
    EXPECT_NEAR(recorder.positions[1].latitude, 48.1173, 1e-9);  // never converted twice
    EXPECT_EQ(gps_test::FormatPosition(source.GetPosition()), gps_test::FormatPosition(recorder.positions[1]));
}

TEST(FileSource, SatellitesInViewKeepTwelveSlots)
{
    std::vector<std::string> group;
    for (int message = 1; message <= 4; ++message) {
        std::string body = "GPGSV,4," + std::to_string(message) + ",14";
        const int blocks = message == 4 ? 2 : 4;
        for (int b = 0; b < blocks; ++b) {
            const int prn = (message - 1) * 4 + b + 1;
            body += ',';
            body += std::to_string(prn);
            body += ",10,100,";
            body += std::to_string(20 + prn);
        }
        group.push_back(WithChecksum(body));
    }
    TempLog log(group);
    GPSFileDataSource source(log.Path(), ReplayPace::AsFastAsPossible);
    Recorder recorder;
    source.OnSatellitesInView.Add(MakeDelegate(&recorder, &Recorder::InView));
    source.Start();
    ASSERT_TRUE(source.WaitFinished(5000));
    source.Stop();
    ASSERT_EQ(recorder.inView.size(), 1u);
    const GPSPosition& p = recorder.inView[0];
    EXPECT_EQ(p.satellitesInViewCount, 12);
    ASSERT_EQ(p.satellitesInView.size(), 12u);
    EXPECT_EQ(p.satellitesInView[11].prn, 12);
    EXPECT_EQ(p.satellitesInView[11].snr, 32);
}

TEST(FileSource, MissingFileReportsPortErrorOnce)
{
    GPSFileDataSource source(ravel::str_t("/nonexistent/ortelle/gps.log"), ReplayPace::AsFastAsPossible);
    Recorder recorder;
    source.OnPortError.Add(MakeDelegate(&recorder, &Recorder::PortError));
    source.Start();
    ASSERT_TRUE(source.WaitFinished(5000));
    source.Stop();
    EXPECT_EQ(recorder.portErrors, 1);
}

TEST(FileSource, ReplaysAtThePaceOfItsTimeStamps)
{
    // Three fixes one second apart, with the pause between time stamps capped at 150 ms.
    TempLog log({Rmc("235958", "A"), Rmc("235959", "A"), Rmc("000000", "A")});
    GPSTiming timing;
    timing.maxReplayGapMs = 150;
    for (const ReplayPace pace : {ReplayPace::Timestamps, ReplayPace::AsFastAsPossible}) {
        GPSFileDataSource source(log.Path(), pace, timing);
        const auto start = std::chrono::steady_clock::now();
        source.Start();
        ASSERT_TRUE(source.WaitFinished(5000));
        const auto took = std::chrono::steady_clock::now() - start;
        source.Stop();
        if (pace == ReplayPace::Timestamps)
            EXPECT_GE(took, 290ms);  // two gaps, midnight included
        else
            EXPECT_LT(took, 290ms);
    }
}

TEST(FileSource, StopEndsALongReplayAtOnce)
{
    TempLog log({Rmc("120000", "A"), Rmc("120005", "A"), Rmc("120010", "A")});
    GPSFileDataSource source(log.Path(), ReplayPace::Timestamps);
    source.Start();
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    source.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_FALSE(source.Running());
}

TEST(FileSource, StopFromAHandlerEndsTheReaderWithoutJoiningItself)
{
    TempLog log({Rmc("120000", "A"), Rmc("120001", "A"), Rmc("120002", "A")});
    GPSFileDataSource source(log.Path(), ReplayPace::AsFastAsPossible);
    struct Stopper {
        GPSFileDataSource* source;
        std::atomic<int> positions{0};
        void Position(GPSDataSource*, const GPSPosition&)
        {
            ++positions;
            source->Stop();
        }
    } stopper{&source};
    source.OnPosition.Add(MakeDelegate(&stopper, &Stopper::Position));
    source.Start();
    ASSERT_TRUE(source.WaitFinished(5000));
    source.Stop();
    EXPECT_EQ(stopper.positions, 1);
}

// A restart from a handler runs on the reader thread, which cannot join itself: the source
// refuses it and its reader goes on to its end.
TEST(FileSource, StartFromItsOwnHandlerIsRefused)
{
    GPSFileDataSource source(ravel::str_t("/nonexistent/ortelle/gps.log"), ReplayPace::AsFastAsPossible);
    struct Restarter {
        GPSFileDataSource* source;
        std::atomic<int> errors{0}, refused{0};
        void PortError(GPSDataSource*)
        {
            ++errors;
            try {
                source->Start();
            } catch (const std::logic_error&) {
                ++refused;
            }
        }
    } restarter{&source};
    source.OnPortError.Add(MakeDelegate(&restarter, &Restarter::PortError));
    source.Start();
    ASSERT_TRUE(source.WaitFinished(5000));
    source.Stop();
    EXPECT_EQ(restarter.errors, 1);
    EXPECT_EQ(restarter.refused, 1);
    EXPECT_FALSE(source.Running());
}

// A thread's identifier is given again to a thread created after it is joined: a thread that
// comes after an ended reader is not that reader, and may start and stop the source.
TEST(FileSource, AThreadAfterAnEndedReaderIsNotTakenForIt)
{
    GPSFileDataSource source(ravel::str_t("/nonexistent/ortelle/gps.log"), ReplayPace::AsFastAsPossible);
    std::atomic<int> refused{0};
    const auto run = [&] {
        try {
            source.Start();
        } catch (const std::logic_error&) {
            ++refused;
        }
        EXPECT_TRUE(source.WaitFinished(5000));
        source.Stop();
    };
    for (int round = 0; round < 2; ++round) {
        run();  // the reader, joined here, leaves its identifier free for the next thread
        std::thread owner(run);
        owner.join();
    }
    EXPECT_EQ(refused, 0);
    EXPECT_FALSE(source.Running());
}

// Each start replays the whole log afresh: Finished speaks of the new run only, and the first
// fix's course is the one received, not one derived from the last fix of the run before.
TEST(FileSource, SecondStartReplaysFromTheBeginning)
{
    TempLog log({Rmc("120000", "A"), Rmc("120001", "A", "4807.100")});
    GPSTiming timing;
    timing.maxReplayGapMs = 100;  // each run takes at least one paced gap
    GPSFileDataSource source(log.Path(), ReplayPace::Timestamps, timing);
    Recorder recorder;
    source.OnPosition.Add(MakeDelegate(&recorder, &Recorder::Position));
    for (int run = 0; run < 2; ++run) {
        source.Start();
        EXPECT_FALSE(source.Finished()) << run;
        ASSERT_TRUE(source.WaitFinished(5000));
        source.Stop();
    }
    std::vector<std::string> positions;
    for (const GPSPosition& p : recorder.positions)
        positions.push_back(gps_test::FormatPosition(p));
    ASSERT_EQ(positions.size(), 4u);
    EXPECT_EQ(positions[2], positions[0]);
    EXPECT_EQ(positions[3], positions[1]);
}

// A start the system refuses a thread for passes the error on and leaves the source as the
// run before left it: stopped, finished, with no event; the next start runs as usual.
TEST(FileSource, AReaderThreadThatCannotStartLeavesTheSourceStopped)
{
    TempLog log({Rmc("123519", "A")});
    RefusedThreadSource source(log.Path(), ReplayPace::AsFastAsPossible);
    Recorder recorder;
    source.OnStarted.Add(MakeDelegate(&recorder, &Recorder::Started));
    source.OnPosition.Add(MakeDelegate(&recorder, &Recorder::Position));
    for (const bool refuse : {false, true, false}) {
        source.refuse = refuse;
        if (refuse) {
            EXPECT_THROW(source.Start(), std::system_error);
        } else {
            source.Start();
            ASSERT_TRUE(source.WaitFinished(5000));
        }
        source.Stop();
        EXPECT_FALSE(source.Running()) << refuse;
        EXPECT_TRUE(source.Finished()) << refuse;
    }
    EXPECT_EQ(recorder.starts, 2);
    EXPECT_EQ(recorder.positions.size(), 2u);
}

class MainLog {
public:
    MainLog() = default;
    explicit MainLog(GPSMain& main) { Attach(main); }
    void Attach(GPSMain& main)
    {
        main.OnRunningChanged.Add(MakeDelegate(this, &MainLog::Running));
        main.OnPosition.Add(MakeDelegate(this, &MainLog::Position));
        main.OnPortError.Add(MakeDelegate(this, &MainLog::PortError));
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    GPSMain* lastSender = nullptr;

private:
    void Add(const std::string& e)
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(e);
    }
    void Running(GPSMain*, bool on) { Add(on ? "running" : "stopped"); }
    void Position(GPSMain* sender, const GPSPosition& p)
    {
        lastSender = sender;
        Add(p.valid ? "fix" : "void");
    }
    void PortError(GPSMain*) { Add("port error"); }

    std::mutex lock_;
    std::vector<std::string> events_;
};

// Configures the controller to replay a log as fast as possible.
void ReplayLog(GPSMain& main, const ravel::str_t& path)
{
    main.config.kind = GPSConfig::LogFile;
    main.config.logFilePath = path;
    main.config.replayPace = ReplayPace::AsFastAsPossible;
}

TEST(GPSMain, IncompleteConfigurationDoesNothing)
{
    struct Case {
        int32_t kind;
        const char* port;
        const char* path;
    };
    const Case cases[] = {{GPSConfig::None, "ttyUSB0", "x.log"}, {GPSConfig::SerialPort, "", "x.log"},
                          {GPSConfig::LogFile, "ttyUSB0", ""}, {7, "ttyUSB0", "x.log"}};
    for (const Case& c : cases) {
        GPSMain main;
        MainLog log(main);
        main.config.kind = c.kind;
        main.config.portName = ravel::str_t(c.port);
        main.config.logFilePath = ravel::str_t(c.path);
        main.Start();
        EXPECT_EQ(main.Source(), nullptr);
        EXPECT_TRUE(log.Events().empty());
    }
}

TEST(GPSMain, StopWithoutSourceOnlyReportsStopped)
{
    GPSMain main;
    MainLog log(main);
    main.Stop();
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"stopped"}));
}

TEST(GPSMain, ListenersSurviveAReplacedSource)
{
    TempLog file({Rmc("123519", "A"), Rmc("123520", "V", "", "")});
    GPSMain main;
    MainLog log(main);
    ReplayLog(main, file.Path());

    main.Start();
    auto* first = dynamic_cast<GPSFileDataSource*>(main.Source());
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->WaitFinished(5000));
    main.Stop();
    main.Start();
    auto* second = dynamic_cast<GPSFileDataSource*>(main.Source());
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->WaitFinished(5000));
    main.Stop();
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"running", "fix", "void", "stopped", "running", "fix",
                                                      "void", "stopped"}));
    EXPECT_EQ(log.lastSender, &main);
    EXPECT_EQ(main.Source()->CastTo(10005), main.Source());
    EXPECT_EQ(main.Source()->CastTo(10000), main.Source());
    EXPECT_EQ(main.Source()->CastTo(10004), nullptr);
}

TEST(GPSMain, DestroyingWhileReadingStopsTheReader)
{
    // A serial source on a port that never appears keeps its reader busy retrying.
    MainLog log;  // outlives the controller
    {
        GPSMain main;
        log.Attach(main);
        main.config.kind = GPSConfig::SerialPort;
        main.config.portName = ravel::str_t("ttyUSB42");
        GPSTiming timing;
        timing.openRetryMs = 50;
        main.config.timing = timing;
        main.Start();
        std::this_thread::sleep_for(120ms);
    }
    // ~GPSMain stopped and joined the reader: its one report of the port that never opened came
    // before the controller went.
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"running", "port error"}));
}

// A listener may restart the controller when it hears that it runs: that Start replaces the
// source whose start is announcing it, which must outlive its own Start.
TEST(GPSMain, StartFromARunningListenerReplacesTheStartingSource)
{
    TempLog file({Rmc("123519", "A")});
    GPSMain main;
    MainLog log(main);
    ReplayLog(main, file.Path());
    struct Restarter {
        GPSMain* main;
        int announcements = 0;
        GPSDataSource* first = nullptr;
        void Running(GPSMain*, bool on)
        {
            if (on && announcements++ == 0) {
                first = main->Source();
                main->Start();
            }
        }
    } restarter{&main};
    main.OnRunningChanged.Add(MakeDelegate(&restarter, &Restarter::Running));
    main.Start();
    auto* second = dynamic_cast<GPSFileDataSource*>(main.Source());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(main.Source(), restarter.first);
    ASSERT_TRUE(second->WaitFinished(5000));
    main.Stop();
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"running", "running", "fix", "stopped"}));
}

// A controller whose log sources get no reader thread while `refuse` is set.
class RefusingMain : public GPSMain {
public:
    bool refuse = false;

protected:
    std::unique_ptr<GPSDataSource> MakeSource() const override
    {
        auto source = std::make_unique<RefusedThreadSource>(config.logFilePath, config.replayPace, config.timing);
        source->refuse = refuse;
        return source;
    }
};

// The listeners hear of a running source only once its reader exists: a start that fails
// passes the error on without announcing one, and reports the source it stopped as stopped.
TEST(GPSMain, AStartWithoutAReaderThreadAnnouncesNothingRunning)
{
    TempLog file({Rmc("123519", "A")});
    RefusingMain main;
    MainLog log(main);
    ReplayLog(main, file.Path());

    main.refuse = true;
    EXPECT_THROW(main.Start(), std::system_error);  // nothing was running before
    EXPECT_TRUE(log.Events().empty());
    main.refuse = false;
    main.Start();
    ASSERT_TRUE(dynamic_cast<GPSFileDataSource*>(main.Source())->WaitFinished(5000));
    main.refuse = true;
    EXPECT_THROW(main.Start(), std::system_error);  // replaces the running one
    ASSERT_NE(main.Source(), nullptr);
    main.Stop();
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"running", "fix", "stopped", "stopped"}));
}

}  // namespace

namespace {

// A log that cannot be opened: each start of the controller gives a port error at once.
void ReplayMissingLog(GPSMain& main)
{
    ReplayLog(main, ravel::str_t("/nonexistent/ortelle/gps.log"));
}

// A listener that restarts the controller when the port fails, as a user interface may do: the
// restart runs on the failing source's reader thread, which must not destroy its own source.
// Three restarts in a row, each on the reader of the source the one before started, while that
// one may still be finishing its Start on its own thread.
TEST(GPSMain, StartFromAHandlerReplacesTheSource)
{
    GPSMain main;
    ReplayMissingLog(main);
    struct Restarter {
        GPSMain* main;
        std::atomic<int> errors{0};
        std::atomic<GPSDataSource*> failed[4] = {nullptr, nullptr, nullptr, nullptr};
        void PortError(GPSMain*)
        {
            const int n = errors++;
            if (n < 4)
                failed[n] = main->Source();
            if (n < 3)
                main->Start();
        }
    } restarter{&main};
    main.OnPortError.Add(MakeDelegate(&restarter, &Restarter::PortError));
    main.Start();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (restarter.errors < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(restarter.errors, 4);
    EXPECT_NE(restarter.failed[2].load(), restarter.failed[3].load());
    EXPECT_EQ(main.Source(), restarter.failed[3].load());
    ASSERT_TRUE(dynamic_cast<GPSFileDataSource*>(main.Source())->WaitFinished(5000));
    main.Stop();  // destroys the last replaced source from this thread
    EXPECT_EQ(restarter.errors, 4);
}

// A handler that restarts the controller and then stops it (two listeners may do so in turn)
// still runs on the replaced source's reader: the Stop keeps that source for a later call.
TEST(GPSMain, StartAndStopFromAHandlerKeepTheReplacedSource)
{
    GPSMain main;
    ReplayMissingLog(main);
    struct Restarter {
        GPSMain* main;
        std::atomic<int> errors{0};
        std::atomic<bool> handled{false};
        void PortError(GPSMain*)
        {
            if (errors++ != 0)
                return;
            main->Start();
            main->Stop();
            handled = true;
        }
    } restarter{&main};
    main.OnPortError.Add(MakeDelegate(&restarter, &Restarter::PortError));
    main.Start();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!restarter.handled && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(restarter.handled);
    main.Stop();  // destroys the replaced source from this thread
}

// Steps of a chain of restarts from handlers, each of which a thread of the chain waits for
// (up to a bound) or announces.
struct RestartChain {
    enum Step { OwnerStartReturned, ThirdStarting, SecondDestroyed, kSteps };

    void Reach(Step step)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            reached[step] = true;
        }
        signal.notify_all();
    }
    bool WaitFor(Step step, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> guard(lock);
        return signal.wait_for(guard, bound, [&] { return reached[step]; });
    }

    std::mutex lock;
    std::condition_variable signal;
    bool reached[kSteps] = {};
    std::atomic<int> made{0};
    std::atomic<int> restarts{0};
};

// A missing log (a port error at once) that holds up the chain: the second source's Start, on
// the first reader, returns only once the second reader has replaced it and is starting the
// third, whose Start then gives the first reader time to destroy the second source.
class ChainSource : public GPSFileDataSource {
public:
    ChainSource(RestartChain& chain, int index)
        : GPSFileDataSource(ravel::str_t("/nonexistent/ortelle/gps.log"), ReplayPace::AsFastAsPossible),
          chain_(chain),
          index_(index)
    {
    }
    ~ChainSource() override
    {
        if (index_ == 2)
            chain_.Reach(RestartChain::SecondDestroyed);
    }
    void Start() override
    {
        GPSFileDataSource::Start();
        if (index_ == 2) {
            chain_.WaitFor(RestartChain::ThirdStarting, 5s);
        } else if (index_ == 3) {
            chain_.Reach(RestartChain::ThirdStarting);
            chain_.WaitFor(RestartChain::SecondDestroyed, 200ms);
        }
    }

private:
    RestartChain& chain_;
    const int index_;
};

class ChainMain : public GPSMain {
public:
    explicit ChainMain(RestartChain& chain) : chain_(chain) { ReplayMissingLog(*this); }

protected:
    std::unique_ptr<GPSDataSource> MakeSource() const override
    {
        return std::make_unique<ChainSource>(chain_, ++chain_.made);
    }

private:
    RestartChain& chain_;
};

// The first reader restarts the controller, and so does the second while the first is still
// finishing that Start: each holds a replaced source whose reader is the other one. Were either
// to destroy the other's source, it would join a thread that is joining it. Readers leave
// sources whose reader still runs to a later call, so the chain ends.
TEST(GPSMain, ReadersFinishingRestartsNeverWaitForEachOther)
{
    RestartChain chain;
    ChainMain main(chain);
    struct Restarter {
        GPSMain* main;
        RestartChain* chain;
        std::atomic<int> errors{0};
        void PortError(GPSMain*)
        {
            const int n = ++errors;
            if (n == 1)
                chain->WaitFor(RestartChain::OwnerStartReturned, 5s);
            if (n <= 2) {
                main->Start();
                ++chain->restarts;
            }
        }
    } restarter{&main, &chain};
    main.OnPortError.Add(MakeDelegate(&restarter, &Restarter::PortError));
    main.Start();
    chain.Reach(RestartChain::OwnerStartReturned);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (chain.restarts < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    if (chain.restarts < 2) {
        // Two readers joining each other never end, and neither would this controller.
        std::fprintf(stderr, "two GPS readers wait for each other\n");
        std::abort();
    }
    EXPECT_EQ(chain.made, 3);
    main.Stop();
}

}  // namespace
