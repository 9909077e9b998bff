// The UI loop against its anchors, side by side in one process:
//  - posts from 4 threads to the UI thread, against GLib's g_main_context_invoke to a context
//    that another thread iterates (the loop should be at or ahead of GLib);
//  - presenting a full-HD window, against a bare SDL_UpdateWindowSurface loop that copies the
//    same pixels (within 10 %). Needs an X display (run under xvfb-run); skipped without one.
// Prints both figures of each pair and their ratio.
#include "platform/message_loop.h"
#include "platform/window.h"

#include <SDL.h>
#include <benchmark/benchmark.h>
#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kPostsPerThread = 20000;
constexpr int kWidth = 1920, kHeight = 1080;

void BM_PostsFrom4Threads_Loop(benchmark::State& state)
{
    if (!platform::StartUi(platform::UiBackend::Headless)) {
        state.SkipWithError("headless UI did not start");
        return;
    }
    for (auto _ : state) {
        int count = 0;  // UI thread only
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&count] {
                for (int i = 0; i < kPostsPerThread; ++i)
                    platform::PostToUi([&count] {
                        if (++count == kThreads * kPostsPerThread)
                            platform::QuitApplication(0);
                    });
            });
        platform::RunMessageLoop();
        for (auto& th : threads)
            th.join();
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kPostsPerThread);
    platform::StopUi();
}

gboolean CountOne(gpointer data)
{
    ++*static_cast<int*>(data);
    return G_SOURCE_REMOVE;
}

void BM_PostsFrom4Threads_GLib(benchmark::State& state)
{
    GMainContext* context = g_main_context_new();
    g_main_context_acquire(context);
    for (auto _ : state) {
        int count = 0;  // touched only on this thread, where the context runs its sources
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&count, context] {
                for (int i = 0; i < kPostsPerThread; ++i)
                    g_main_context_invoke(context, &CountOne, &count);
            });
        while (count < kThreads * kPostsPerThread)
            g_main_context_iteration(context, TRUE);
        for (auto& th : threads)
            th.join();
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kPostsPerThread);
    g_main_context_release(context);
    g_main_context_unref(context);
}

bool HaveDisplay()
{
    return std::getenv("DISPLAY") != nullptr;
}

void BM_Present1080p_Loop(benchmark::State& state)
{
    if (!HaveDisplay() || !platform::StartUi(platform::UiBackend::Native)) {
        state.SkipWithError("no X display");
        return;
    }
    platform::WindowSpec spec;
    spec.bounds = {0, 0, kWidth, kHeight};
    spec.proc = [](platform::WindowHandle, const platform::Message&) { return true; };
    const platform::WindowHandle window = platform::CreateWindow(spec);
    while (platform::RunLoopRound()) {
    }
    for (auto _ : state) {
        platform::Invalidate(window);
        platform::UpdateWindow(window);
    }
    platform::StopUi();
}

void BM_Present1080p_BareSdl(benchmark::State& state)
{
    if (!HaveDisplay()) {
        state.SkipWithError("no X display");
        return;
    }
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    SDL_Window* window = SDL_CreateWindow("anchor", 0, 0, kWidth, kHeight, SDL_WINDOW_BORDERLESS);
    SDL_Surface* surface = window ? SDL_GetWindowSurface(window) : nullptr;
    if (!surface) {
        state.SkipWithError(SDL_GetError());
        SDL_Quit();
        return;
    }
    // The same work as the loop's present: the frame is copied from a buffer of our own.
    std::vector<std::uint8_t> frame(std::size_t(kWidth) * kHeight * 4, 0xff);
    for (auto _ : state) {
        SDL_ConvertPixels(kWidth, kHeight, SDL_PIXELFORMAT_ARGB8888, frame.data(), kWidth * 4,
                          surface->format->format, surface->pixels, surface->pitch);
        SDL_UpdateWindowSurface(window);
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
}

BENCHMARK(BM_PostsFrom4Threads_Loop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostsFrom4Threads_GLib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Present1080p_Loop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Present1080p_BareSdl)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's real time per iteration, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (!run.error_occurred && run.iterations > 0)
                seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

void PrintRatio(const RatioReporter& r, const std::string& ours, const std::string& anchor)
{
    auto a = r.seconds.find(ours), b = r.seconds.find(anchor);
    if (a == r.seconds.end() || b == r.seconds.end())
        return;
    std::printf("%s / %s = %.3f (time ratio; below 1 is faster than the anchor)\n", ours.c_str(),
                anchor.c_str(), a->second / b->second);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "BM_PostsFrom4Threads_Loop/real_time", "BM_PostsFrom4Threads_GLib/real_time");
    PrintRatio(reporter, "BM_Present1080p_Loop/real_time", "BM_Present1080p_BareSdl/real_time");
    benchmark::Shutdown();
    return 0;
}
