// The serial source and the port search against simulated receivers: pseudo-terminals linked
// from a temporary device folder, listed through a fake sysfs tree.
#include "gps/com_port.h"
#include "gps/gps_data_source.h"
#include "gps/gps_main.h"
#include "gps/tests/gps_event_log.h"
#include "platform/serial_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mirelon::MakeDelegate;
using Mirelon::GPS::GPSCOMDataSource;
using Mirelon::GPS::GPSDataSource;
using Mirelon::GPS::GPSFileDataSource;
using Mirelon::GPS::GPSMain;
using Mirelon::GPS::GPSPosition;
using Mirelon::GPS::GPSTiming;
using Mirelon::GPS::PortSearchProgress;
using Mirelon::GPS::ReplayPace;
using platform::pseudo_terminal_t;

const std::string kGga = gps_test::WithChecksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") + "\r\n";

GPSTiming FastTiming()
{
    GPSTiming t;
    t.openRetryMs = 100;
    t.noDataTimeoutMs = 1000;
    t.firstByteWaitMs = 200;
    t.errorPauseMs = 300;
    t.probeListenMs = 600;
    return t;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A temporary machine: device folder and sysfs tree, with ports linked to pseudo-terminals.
class FakeMachine {
public:
    FakeMachine()
    {
        std::string pattern = (fs::temp_directory_path() / "ortelle_gps_XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        fs::create_directories(root_ / "dev");
        fs::create_directories(root_ / "sys" / "class" / "tty");
        platform::set_serial_sysfs_root_override((root_ / "sys").string());
        platform::set_serial_device_folder_override((root_ / "dev").string());
    }
    ~FakeMachine()
    {
        platform::set_serial_sysfs_root_override("");
        platform::set_serial_device_folder_override("");
        fs::remove_all(root_);
    }

    // Lists the port and points its device file at the terminal (or at nothing).
    void Plug(const std::string& name, const pseudo_terminal_t* terminal)
    {
        fs::create_directories(root_ / "sys" / "class" / "tty" / name / "device");
        const fs::path device = root_ / "dev" / name;
        fs::remove(device);
        fs::create_symlink(terminal ? terminal->slave_path() : (root_ / "nowhere").string(), device);
    }

    fs::path Root() const { return root_; }

private:
    fs::path root_;
};

// Writes one sentence every few milliseconds to a terminal until stopped.
class Talker {
public:
    Talker(pseudo_terminal_t& terminal, std::string line)
        : thread_([this, &terminal, line] {
              while (!stop_) {
                  terminal.write(line.data(), line.size());
                  std::this_thread::sleep_for(20ms);
              }
          })
    {
    }
    ~Talker()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Counts and keeps what a source reports, from its reader thread.
class SourceLog {
public:
    explicit SourceLog(GPSDataSource& source) : source_(source)
    {
        source_.OnPosition.Add(MakeDelegate(this, &SourceLog::Position));
        source_.OnSatellitesUsed.Add(MakeDelegate(this, &SourceLog::Used));
        source_.OnSatellitesInView.Add(MakeDelegate(this, &SourceLog::InView));
        source_.OnPortError.Add(MakeDelegate(this, &SourceLog::PortError));
        source_.OnNoData.Add(MakeDelegate(this, &SourceLog::NoData));
    }

    std::vector<std::string> Positions()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return positions_;
    }
    GPSPosition Last()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return last_;
    }
    // Waits until the predicate holds, at most `limit`.
    template <class Predicate>
    bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 5000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (predicate())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return predicate();
    }

    std::atomic<int> used{0}, inView{0}, portErrors{0}, noData{0};

private:
    void Position(GPSDataSource*, const GPSPosition& p)
    {
        std::lock_guard<std::mutex> guard(lock_);
        positions_.push_back(gps_test::FormatPosition(p));
        last_ = p;
    }
    void Used(GPSDataSource*, const GPSPosition& p)
    {
        std::lock_guard<std::mutex> guard(lock_);
        last_ = p;
        ++used;
    }
    void InView(GPSDataSource*, const GPSPosition& p)
    {
        std::lock_guard<std::mutex> guard(lock_);
        last_ = p;
        ++inView;
    }
    void PortError(GPSDataSource*) { ++portErrors; }
    void NoData(GPSDataSource*) { ++noData; }

    GPSDataSource& source_;
    std::mutex lock_;
    std::vector<std::string> positions_;
    GPSPosition last_;
};

// Sends GGA sentences until the source has parsed one: from then on it reads, raw and at speed.
void WaitUntilReading(pseudo_terminal_t& terminal, SourceLog& log)
{
    const int before = log.used;
    Talker talker(terminal, kGga);
    ASSERT_TRUE(log.WaitFor([&] { return log.used > before; }));
}

const fs::path kLog = fs::path(ORTELLE_SOURCE_DIR) / "testdata" / "nmea" / "ch-4701.log";

std::vector<std::string> ReplayedPositions(const fs::path& log)
{
    GPSFileDataSource file(ravel::str_t(log.string().c_str()), ReplayPace::AsFastAsPossible);
    SourceLog fileLog(file);
    file.Start();
    EXPECT_TRUE(file.WaitFinished(10000));
    file.Stop();
    return fileLog.Positions();
}

class SerialSourceSpeeds : public ::testing::TestWithParam<int> {};

TEST_P(SerialSourceSpeeds, StreamsLogInChunksOfOneTo256Bytes)
{
    FakeMachine machine;
    pseudo_terminal_t receiver;
    ASSERT_TRUE(receiver.open());
    machine.Plug("ttyUSB0", &receiver);

    GPSCOMDataSource source(ravel::str_t("ttyUSB0"), GetParam(), FastTiming());
    SourceLog log(source);
    source.Start();
    WaitUntilReading(receiver, log);
    EXPECT_EQ(receiver.slave_baud_rate(), GetParam());

    const std::string text = "\r\n" + ReadFile(kLog);
    std::mt19937 random(static_cast<unsigned>(GetParam()));
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = std::min<std::size_t>(random() % 256 + 1, text.size() - at);
        ASSERT_TRUE(receiver.write(text.data() + at, n));
        at += n;
        if (random() % 8 == 0)
            std::this_thread::sleep_for(1ms);  // let some chunks arrive alone
    }
    const std::vector<std::string> expected = ReplayedPositions(kLog);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(log.WaitFor([&] { return log.Positions().size() >= expected.size(); }));
    source.Stop();
    EXPECT_EQ(log.Positions(), expected);
    EXPECT_EQ(log.portErrors, 0);
    EXPECT_EQ(log.noData, 0);
    // The merged record (decimal degrees) is what the last position event carried.
    EXPECT_EQ(gps_test::FormatPosition(source.GetPosition()), expected.back());
    EXPECT_NEAR(source.GetPosition().latitude, 53.9369, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialSourceSpeeds, ::testing::Values(4800, 9600, 14400));

TEST(SerialSource, SilenceTimesOutSilentlyOnceThenReportsNoData)
{
    FakeMachine machine;
    pseudo_terminal_t receiver;
    ASSERT_TRUE(receiver.open());
    machine.Plug("ttyUSB0", &receiver);
    GPSCOMDataSource source(ravel::str_t("ttyUSB0"), 9600, FastTiming());
    SourceLog log(source);
    source.Start();
    WaitUntilReading(receiver, log);
    const auto quietFrom = std::chrono::steady_clock::now();
    // The first time-out (after 1 s) reconnects silently; the second (1 s later) is reported.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log.noData, 0);
    EXPECT_TRUE(log.WaitFor([&] { return log.noData >= 1; }, 2000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - quietFrom, 1900ms);
    // Good data clears the error state: the next silence again starts with a silent time-out.
    WaitUntilReading(receiver, log);
    const int reported = log.noData;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log.noData, reported);
    EXPECT_EQ(log.portErrors, 0);
    source.Stop();
}

// A receiver plugged in as ttyACM0; the tests may unplug and replace it.
class SerialSourceReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(receiver->open());
        machine.Plug("ttyACM0", receiver.get());
    }

    FakeMachine machine;
    std::unique_ptr<pseudo_terminal_t> receiver = std::make_unique<pseudo_terminal_t>();
};

// A 4800-baud serial source reading that receiver, past its first sentence.
class SerialSourceReading : public SerialSourceReceiver {
protected:
    void SetUp() override
    {
        SerialSourceReceiver::SetUp();
        if (HasFatalFailure())
            return;
        source.Start();
        WaitUntilReading(*receiver, log);
    }

    GPSCOMDataSource source{ravel::str_t("ttyACM0"), 4800, FastTiming()};
    SourceLog log{source};
};

TEST_F(SerialSourceReading, HangUpReconnectsWithoutSpinningAndResumesOnNewReceiver)
{

    // Unplugged: the device file now leads nowhere. The first failure is silent; from then on
    // one report per error pause (300 ms), and no read in between.
    machine.Plug("ttyACM0", nullptr);
    receiver->close();
    std::this_thread::sleep_for(1000ms);
    EXPECT_GE(log.portErrors, 2);
    EXPECT_LE(log.portErrors, 5);
    EXPECT_EQ(log.noData, 0);

    // Plugged in again, on a new terminal: the reader reopens it and positions flow again.
    receiver = std::make_unique<pseudo_terminal_t>();
    ASSERT_TRUE(receiver->open());
    machine.Plug("ttyACM0", receiver.get());
    WaitUntilReading(*receiver, log);
    const int errors = log.portErrors;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.portErrors, errors);
    EXPECT_EQ(receiver->slave_baud_rate(), 4800);  // the speed is applied again on reconnect
    source.Stop();
    // About one read per error pause while unplugged, one per first-byte wait otherwise: a spin
    // would count thousands.
    EXPECT_LT(source.ReadAttempts(), 100u);
}

// A receiver replaced while a sentence is under way: the head read from the old one and what
// the new one sends first are not one sentence, even when together they would parse as one.
TEST_F(SerialSourceReading, ALineCutByAReconnectIsNotJoinedToTheNextStream)
{
    const std::string head = "$GPRMC,123519,A,48";
    ASSERT_TRUE(receiver->write(head.data(), head.size()));
    std::this_thread::sleep_for(100ms);  // the reader holds the head

    // The next receiver is plugged in before the first hangs up: the silent reconnect opens it.
    auto next = std::make_unique<pseudo_terminal_t>();
    ASSERT_TRUE(next->open());
    machine.Plug("ttyACM0", next.get());
    receiver->close();
    ASSERT_TRUE(log.WaitFor([&] { return next->slave_baud_rate() == 4800; }, 2000ms));
    const std::string text = "17.000,N,00100.000,E,0.0,0.0,230394,,\r\n" +
                             gps_test::WithChecksum("GPRMC,123521,A,4807.038,N,01131.000,E,0.0,0.0,230394,,") + "\r\n";
    ASSERT_TRUE(next->write(text.data(), text.size()));
    ASSERT_TRUE(log.WaitFor([&] { return !log.Positions().empty(); }));
    std::this_thread::sleep_for(50ms);
    source.Stop();
    const std::vector<std::string> positions = log.Positions();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_NE(positions[0].find("lat=48.117300"), std::string::npos) << positions[0];
    EXPECT_EQ(log.portErrors, 0);
}

// Stop does not wait out a read that is waiting for its first byte.
TEST_F(SerialSourceReceiver, StopEndsAWaitingReadAtOnce)
{
    GPSTiming timing = FastTiming();
    timing.firstByteWaitMs = 5000;
    timing.noDataTimeoutMs = 10000;
    GPSCOMDataSource source(ravel::str_t("ttyACM0"), 4800, timing);
    SourceLog log(source);
    source.Start();
    WaitUntilReading(*receiver, log);
    std::this_thread::sleep_for(100ms);  // the receiver is silent: the reader waits in a read
    const auto stopAt = std::chrono::steady_clock::now();
    source.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1000ms);
    EXPECT_FALSE(source.Running());
}

TEST(SerialSource, MissingPortRetriesQuietlyAndReportsOnceOnStop)
{
    FakeMachine machine;
    for (const char* name : {"ttyUSB7", "../../../etc/passwd"}) {
        GPSCOMDataSource source(ravel::str_t(name), 4800, FastTiming());
        SourceLog log(source);
        source.Start();
        std::this_thread::sleep_for(350ms);
        EXPECT_EQ(log.portErrors, 0) << name;
        const auto stopAt = std::chrono::steady_clock::now();
        source.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 500ms);
        EXPECT_EQ(log.portErrors, 1) << name;
        EXPECT_FALSE(source.Running());
    }
}

// A speed the port refuses (from damaged settings) is reported as a port error at once, not
// after the silence of a port read at some other speed, and again after each error pause while
// the reader retries; a probe at it finds nothing even when a receiver talks at the speed the
// port had before.
TEST(SerialSource, UnusableSpeedIsReportedAtOnceAndNeverProbed)
{
    FakeMachine machine;
    pseudo_terminal_t receiver;
    ASSERT_TRUE(receiver.open());
    machine.Plug("ttyUSB0", &receiver);
    GPSTiming timing = FastTiming();
    timing.probeListenMs = 300;
    {
        GPSCOMDataSource source(ravel::str_t("ttyUSB0"), 0, timing);
        SourceLog log(source);
        source.Start();
        EXPECT_TRUE(log.WaitFor([&] { return log.portErrors >= 1; }, 200ms));
        EXPECT_TRUE(log.WaitFor([&] { return log.portErrors >= 2; }, 600ms));
        // A reader that gave up would report once more as it ends, and then no more.
        EXPECT_TRUE(log.WaitFor([&] { return log.portErrors >= 3; }, 600ms));
        source.Stop();
        EXPECT_FALSE(source.Running());
        EXPECT_EQ(log.noData, 0);
    }
    Talker talker(receiver, kGga);
    GPSCOMDataSource probe(ravel::str_t(), 4800, timing);
    EXPECT_FALSE(probe.Probe(ravel::str_t("ttyUSB0"), 0, nullptr));
    EXPECT_TRUE(probe.Probe(ravel::str_t("ttyUSB0"), 4800, nullptr));
}

TEST(SerialSource, PortThatIsNotListedIsNeverOpened)
{
    FakeMachine machine;
    pseudo_terminal_t receiver;
    ASSERT_TRUE(receiver.open());
    machine.Plug("ttyUSB0", &receiver);
    // A device file beside the listed ones, with a receiver behind it, but not in the tty list.
    fs::create_symlink(receiver.slave_path(), machine.Root() / "dev" / "ttyX");
    Talker talker(receiver, kGga);
    GPSCOMDataSource probe(ravel::str_t(), 4800, FastTiming());
    EXPECT_FALSE(probe.Probe(ravel::str_t("ttyX"), 4800, nullptr));
    EXPECT_TRUE(probe.Probe(ravel::str_t("ttyUSB0"), 4800, nullptr));
}

// A source's Stop may come after its reader has opened the port but before the read loop has
// begun: the loop must not start reading then (it would read on until the port's silence
// times out).
TEST(COMPort, StopAskedBeforeTheLoopBeginsEndsItWithoutReading)
{
    FakeMachine machine;
    pseudo_terminal_t receiver;
    ASSERT_TRUE(receiver.open());
    machine.Plug("ttyUSB0", &receiver);
    Mirelon::GPS::COMPort port;
    port.SetFirstByteWait(20);
    ASSERT_TRUE(port.Open("ttyUSB0"));
    port.Configure(200, 4800);
    port.RequestStop();
    port.ReadLoop(Mirelon::GPS::COMPort::kNoLimit);
    EXPECT_EQ(port.Reads(), 0u);
}

// Records the progress calls of a search as text.
class ProgressLog : public PortSearchProgress {
public:
    void SetPos(int32_t position) override { calls.push_back("pos " + std::to_string(position)); }
    void SetRange(int32_t low, int32_t high) override
    {
        calls.push_back("range " + std::to_string(low) + " " + std::to_string(high));
    }
    bool SetCurrentPort(const ravel::str_t& name) override
    {
        calls.push_back(std::string("port ") + name.mb_str());
        return acceptPorts-- > 0;
    }
    bool IsCancelled() override { return cancelAfter-- <= 0; }

    std::vector<std::string> calls;
    int cancelAfter = 1000;  // IsCancelled answers true once this many calls have passed
    int acceptPorts = 1000;
};

TEST(PortSearch, FindsTheSecondOfThreePorts)
{
    FakeMachine machine;
    pseudo_terminal_t quiet, talking;
    ASSERT_TRUE(quiet.open());
    ASSERT_TRUE(talking.open());
    machine.Plug("ttyS0", &quiet);
    machine.Plug("ttyUSB0", &talking);
    machine.Plug("ttyUSB1", nullptr);
    Talker talker(talking, kGga);

    ProgressLog progress;
    int index = 5, status = 7;
    GPSMain::SearchPort({ravel::str_t("ttyS0"), ravel::str_t("ttyUSB0"), ravel::str_t("ttyUSB1")}, &progress,
                        4800, index, status, FastTiming());
    EXPECT_EQ(index, 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(progress.calls, (std::vector<std::string>{"range 0 3", "pos 0", "port ttyS0", "pos 1",
                                                        "port ttyUSB0", "pos 3"}));
}

// A silent port, a missing one and one that never stops sending garbage (as a receiver does at
// a wrong speed): each probe ends after its listening time, and nothing is found.
TEST(PortSearch, FindsNothingAmongSilentMissingAndGarbledPorts)
{
    FakeMachine machine;
    pseudo_terminal_t quiet, garbled;
    ASSERT_TRUE(quiet.open());
    ASSERT_TRUE(garbled.open());
    machine.Plug("ttyS0", &quiet);
    machine.Plug("ttyS2", &garbled);
    Talker talker(garbled, "\xff$G\xfePRMC,1\x80\r\n$GPGGA,12*00\r\n");
    ProgressLog progress;
    int index = 5, status = 7;
    GPSTiming timing = FastTiming();
    timing.probeListenMs = 300;
    const auto start = std::chrono::steady_clock::now();
    GPSMain::SearchPort({ravel::str_t("ttyS0"), ravel::str_t("ttyS1"), ravel::str_t("ttyS2")}, &progress, 4800,
                        index, status, timing);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(progress.calls, (std::vector<std::string>{"range 0 3", "pos 0", "port ttyS0", "pos 1", "port ttyS1",
                                                        "pos 2", "port ttyS2", "pos 3"}));
}

TEST(PortSearch, CancelledOrUnshownEndsWithoutFinalPosition)
{
    FakeMachine machine;
    struct Case {
        int cancelAfter, acceptPorts;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0, 1000, {"range 0 2"}},                          // cancelled before the first port
        {1000, 0, {"range 0 2", "pos 0", "port ttyS0"}},   // the report could not be shown
    };
    for (const Case& c : cases) {
        ProgressLog progress;
        progress.cancelAfter = c.cancelAfter;
        progress.acceptPorts = c.acceptPorts;
        int index = 5, status = 7;
        GPSMain::SearchPort({ravel::str_t("ttyS0"), ravel::str_t("ttyS1")}, &progress, 4800, index, status,
                            FastTiming());
        EXPECT_EQ(index, -1);
        EXPECT_EQ(status, 7);
        EXPECT_EQ(progress.calls, c.expected);
    }
}

TEST(PortSearch, EmptyListShowsFullRange)
{
    ProgressLog progress;
    int index = 5, status = 7;
    GPSMain::SearchPort({}, &progress, 4800, index, status);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(progress.calls, (std::vector<std::string>{"range 0 0", "pos 0"}));
    GPSMain::SearchPort({}, nullptr, 4800, index, status);  // no progress receiver
    EXPECT_EQ(index, -1);
}

}  // namespace

namespace {

// A progress receiver whose owner cancels from another thread, as a window's cancel button does.
class CancellableProgress : public PortSearchProgress {
public:
    void SetPos(int32_t) override {}
    void SetRange(int32_t, int32_t) override {}
    bool SetCurrentPort(const ravel::str_t&) override
    {
        ++ports;
        return true;
    }
    bool IsCancelled() override { return cancelled; }
    std::atomic<bool> cancelled{false};
    std::atomic<int> ports{0};
};

TEST(PortSearch, RunsOnItsOwnThreadWithBoundedWaitAndCancel)
{
    FakeMachine machine;
    std::vector<std::unique_ptr<pseudo_terminal_t>> quiet;
    std::vector<ravel::str_t> names;
    for (int i = 0; i < 4; ++i) {
        quiet.push_back(std::make_unique<pseudo_terminal_t>());
        ASSERT_TRUE(quiet.back()->open());
        const std::string name = "ttyS" + std::to_string(i);
        machine.Plug(name, quiet.back().get());
        names.emplace_back(name.c_str());
    }
    CancellableProgress progress;
    Mirelon::GPS::PortSearch search(names, &progress, 4800, FastTiming());
    // Four silent ports take 4 x 600 ms: a short wait reports the search still running.
    EXPECT_FALSE(search.WaitFinished(100));
    EXPECT_EQ(search.Index(), -1);
    progress.cancelled = true;
    // Cancelled: the search ends after the port under way.
    EXPECT_TRUE(search.WaitFinished(2000));
    EXPECT_EQ(search.Index(), -1);
    EXPECT_LE(progress.ports, 2);
}

}  // namespace
