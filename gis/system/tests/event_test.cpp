/*
 * Checks that an event calls its delegates in the order they were added, and that the list may
 * change while it is being emitted, from a handler or from another thread. The event takes over
 * the delegates it is given. Remove is handed a newly made delegate as a probe, which is matched
 * by owner and member and then freed. The single-threaded tests write calls to a log shared by the
 * listeners, so one comparison covers which handlers ran, with what arguments and in what order.
 */
#include "gis/system/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Mirelon::Event;
using Mirelon::Event1;
using Mirelon::Event2;
using Mirelon::Event3;
using Mirelon::MakeDelegate;

// Records every call in one shared log so that the order across owners shows.
struct Listener {
    // Not owned; the log must outlive the listener.
    std::vector<std::string>* log;
    std::string name;

    void OnNothing() { log->push_back(name + "()"); }
    void OnOne(int a) { log->push_back(name + "(" + std::to_string(a) + ")"); }
    void OnTwo(int a, const std::string& b) { log->push_back(name + "(" + std::to_string(a) + "," + b + ")"); }
    // Logs c as whole tenths, cut off and not rounded: 0.5 becomes 5 and 0.25 becomes 2.
    void OnThree(int a, int b, double c)
    {
        log->push_back(name + "(" + std::to_string(a) + "," + std::to_string(b) + "," +
                       std::to_string(static_cast<int>(c * 10)) + ")");
    }
    // Returns a value so that the tests can bind a member whose result is not void.
    int OnCounted() { log->push_back(name + " counted"); return 7; }
    void OnOther() { log->push_back(name + " other"); }
};

TEST(Delegate, InvokesBoundMemberWithEachArity)
{
    std::vector<std::string> log;
    Listener a{&log, "a"};
    MakeDelegate(&a, &Listener::OnNothing)->invoke();
    MakeDelegate(&a, &Listener::OnOne)->invoke(4);
    MakeDelegate(&a, &Listener::OnTwo)->invoke(5, "x");
    MakeDelegate(&a, &Listener::OnThree)->invoke(1, 2, 0.5);
    MakeDelegate(&a, &Listener::OnCounted)->invoke();  // result discarded
    EXPECT_EQ(log, (std::vector<std::string>{"a()", "a(4)", "a(5,x)", "a(1,2,5)", "a counted"}));
}

TEST(Delegate, EqualsComparesOwnerAndMemberOnly)
{
    std::vector<std::string> log;
    Listener a{&log, "a"}, b{&log, "b"};
    auto d = MakeDelegate(&a, &Listener::OnNothing);
    EXPECT_TRUE(d->equals(*MakeDelegate(&a, &Listener::OnNothing)));
    EXPECT_FALSE(d->equals(*MakeDelegate(&b, &Listener::OnNothing)));
    EXPECT_FALSE(d->equals(*MakeDelegate(&a, &Listener::OnOther)));
    // Another implementation class binding the same owner and member counts as equal.
    Mirelon::delegateimpl_t<Listener> other_kind(&a, &Listener::OnNothing);
    // The comparison also has to work from this side, where the object asked is of the other
    // class.
    EXPECT_TRUE(other_kind.equals(*d));
}

TEST(Event, EmitsInOrderOfAdding)
{
    std::vector<std::string> log;
    Listener a{&log, "a"}, b{&log, "b"}, c{&log, "c"};
    Event1<int> event;
    event.Add(MakeDelegate(&b, &Listener::OnOne));
    event.Add(MakeDelegate(&a, &Listener::OnOne));
    // Built directly instead of through MakeDelegate. The event takes it over, so the test does
    // not delete it.
    event.Add(new Mirelon::delegateimpl1_t<Listener, int>(&c, &Listener::OnOne));
    event.Emit(3);
    EXPECT_EQ(log, (std::vector<std::string>{"b(3)", "a(3)", "c(3)"}));
}

TEST(Event, EmitsEveryArity)
{
    std::vector<std::string> log;
    Listener a{&log, "a"};
    Event e0;
    Event2<int, const std::string&> e2;
    Event3<int, int, double> e3;
    e0.Add(MakeDelegate(&a, &Listener::OnNothing));
    e2.Add(MakeDelegate(&a, &Listener::OnTwo));
    e3.Add(MakeDelegate(&a, &Listener::OnThree));
    e0.Emit();
    e2.Emit(1, "y");
    e3.Emit(7, 8, 0.25);
    EXPECT_EQ(log, (std::vector<std::string>{"a()", "a(1,y)", "a(7,8,2)"}));
}

TEST(Event, EmittingEmptyListDoesNothing)
{
    Event event;
    event.Emit();
    EXPECT_TRUE(event.Empty());
}

TEST(Event, RemoveUnknownProbeLeavesListUnchanged)
{
    std::vector<std::string> log;
    Listener a{&log, "a"}, b{&log, "b"};
    Event event;
    event.Remove(MakeDelegate(&a, &Listener::OnNothing));  // empty list: probe freed (ASan)
    event.Add(MakeDelegate(&a, &Listener::OnNothing));
    // The two probes each differ from the subscription in one thing, first the owner and then the
    // member. Either difference must prevent a match.
    event.Remove(MakeDelegate(&b, &Listener::OnNothing));
    event.Remove(MakeDelegate(&a, &Listener::OnOther));
    ASSERT_EQ(event.Size(), 1u);
    event.Emit();
    EXPECT_EQ(log, (std::vector<std::string>{"a()"}));
}

TEST(Event, RemoveTakesOnlyTheFirstOfEqualSubscriptions)
{
    std::vector<std::string> log;
    Listener a{&log, "a"}, b{&log, "b"};
    Event event;
    event.Add(MakeDelegate(&a, &Listener::OnNothing));
    event.Add(MakeDelegate(&b, &Listener::OnNothing));
    event.Add(MakeDelegate(&a, &Listener::OnNothing));
    event.Remove(MakeDelegate(&a, &Listener::OnNothing));
    event.Emit();
    // The later of the two equal subscriptions survives, which is why b now comes first.
    EXPECT_EQ(log, (std::vector<std::string>{"b()", "a()"}));
}

TEST(Event, RemoveWithProbeOfAnotherKindMatches)
{
    std::vector<std::string> log;
    Listener a{&log, "a"};
    Event event;
    event.Add(MakeDelegate(&a, &Listener::OnCounted));
    // The probe is created as another class than MakeDelegate's and names the int result, yet it
    // must find the subscription by owner and member.
    event.Remove(new Mirelon::delegateimpl_t<Listener, int>(&a, &Listener::OnCounted));
    EXPECT_TRUE(event.Empty());
}

TEST(Event, ClearFreesEveryDelegate)
{
    std::vector<std::string> log;
    Listener a{&log, "a"};
    Event event;
    event.Add(MakeDelegate(&a, &Listener::OnNothing));
    event.Add(MakeDelegate(&a, &Listener::OnOther));
    event.Clear();
    event.Emit();
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(event.Empty());
}

// A handler that unsubscribes itself, another listener, or subscribes a newcomer while the
// event is being emitted.
struct Mutator {
    // The pointers are not owned. The victim and newcomer are needed just by the handler that uses
    // them and stay null otherwise.
    Event* event;
    std::vector<std::string>* log;
    Listener* victim = nullptr;
    Listener* newcomer = nullptr;

    void RemoveSelf()
    {
        log->push_back("self");
        // The delegate taken out here is the one now running, so the event has to keep it alive
        // until this call returns.
        event->Remove(MakeDelegate(this, &Mutator::RemoveSelf));
    }
    void RemoveVictim()
    {
        log->push_back("remove victim");
        event->Remove(MakeDelegate(victim, &Listener::OnNothing));
    }
    void AddNewcomer()
    {
        log->push_back("add newcomer");
        event->Add(MakeDelegate(newcomer, &Listener::OnNothing));
    }
};

TEST(Event, HandlerRemovingItselfIsFreedSafelyAndNotCalledAgain)
{
    std::vector<std::string> log;
    Event event;
    Mutator m{&event, &log};
    Listener after{&log, "after"};
    event.Add(MakeDelegate(&m, &Mutator::RemoveSelf));
    event.Add(MakeDelegate(&after, &Listener::OnNothing));
    // The first emission runs both handlers, although the first removes itself on the way. The
    // second finds just the other one.
    event.Emit();
    event.Emit();
    EXPECT_EQ(log, (std::vector<std::string>{"self", "after()", "after()"}));
}

TEST(Event, DelegateRemovedDuringEmissionIsNotCalledLaterInIt)
{
    std::vector<std::string> log;
    Event event;
    Listener victim{&log, "victim"};
    Mutator m{&event, &log, &victim};
    // Added before the victim, so that the removal happens while the victim's turn is still to
    // come in the same emission.
    event.Add(MakeDelegate(&m, &Mutator::RemoveVictim));
    event.Add(MakeDelegate(&victim, &Listener::OnNothing));
    event.Emit();
    EXPECT_EQ(log, (std::vector<std::string>{"remove victim"}));
    // What remains is the handler that did the removing.
    EXPECT_EQ(event.Size(), 1u);
}

TEST(Event, DelegateAddedDuringEmissionWaitsForTheNextOne)
{
    std::vector<std::string> log;
    Event event;
    Listener newcomer{&log, "new"};
    Mutator m{&event, &log, nullptr, &newcomer};
    event.Add(MakeDelegate(&m, &Mutator::AddNewcomer));
    event.Emit();
    EXPECT_EQ(log, (std::vector<std::string>{"add newcomer"}));
    // The newcomer is already in the list, although the emission that was running did not call it.
    ASSERT_EQ(event.Size(), 2u);
    // The next emission calls the newcomer, after the handler that added it (which adds another).
    log.clear();
    event.Emit();
    EXPECT_EQ(log, (std::vector<std::string>{"add newcomer", "new()"}));
    EXPECT_EQ(event.Size(), 3u);
}

// The counters are atomic because handlers run on the emitting thread. Relaxed order is enough,
// since just the totals matter. The two members do the same for events with one argument and with
// none.
struct Counter {
    std::atomic<int> calls{0};
    void Tick(int) { calls.fetch_add(1, std::memory_order_relaxed); }
    void Tick0() { calls.fetch_add(1, std::memory_order_relaxed); }
};

TEST(Event, EmitOnWorkerWhileOtherThreadSubscribes)
{
    Event1<int> event;
    Counter counters[8];
    std::atomic<bool> stop{false};
    // Emits without a pause, so that the adding and removing below falls at arbitrary points of an
    // emission.
    std::thread emitter([&] {
        while (!stop.load())
            event.Emit(1);
    });
    // Each round adds eight delegates and removes the same eight, so the list should be empty
    // again after it.
    for (int round = 0; round < 200; ++round) {
        for (auto& c : counters)
            event.Add(MakeDelegate(&c, &Counter::Tick));
        for (auto& c : counters)
            event.Remove(MakeDelegate(&c, &Counter::Tick));
    }
    stop.store(true);
    // Joining before the checks means no emission is still running when the totals are read.
    emitter.join();
    EXPECT_TRUE(event.Empty());
    // Once Remove returned, the counters are never called again.
    int before = 0;
    // The total may be anything, even zero, depending on how the threads ran. What counts is that
    // it does not change after the next emission.
    for (auto& c : counters)
        before += c.calls.load();
    event.Emit(1);
    int after = 0;
    for (auto& c : counters)
        after += c.calls.load();
    EXPECT_EQ(before, after);
}

// A handler on a worker takes a lock that the subscribing thread holds while it calls Remove:
// the handler waits for that lock, so Remove must not wait for the emission.
struct LockTaker {
    std::mutex* lock;
    std::promise<void>* entered;
    std::atomic<int> calls{0};
    void Take()
    {
        // A promise can be set just once and throws on a second try, so only the first call
        // signals.
        if (calls.fetch_add(1) == 0)
            entered->set_value();
        std::lock_guard<std::mutex> guard(*lock);
    }
};

TEST(Event, HandlerTakingALockHeldByTheRemovingThreadDoesNotDeadlock)
{
    // Shared, so that threads left deadlocked by a failure touch nothing freed; the test then
    // fails on its time limit instead of hanging.
    struct Shared {
        Event event;
        std::mutex lock;
        std::promise<void> locked;
        std::promise<void> entered;
        std::promise<void> removed;
        std::promise<void> emitted;
        LockTaker taker;
        Counter counter;
    };
    // Both detached threads capture this pointer by value, so the last user frees the object, even
    // if the test has already ended.
    auto shared = std::make_shared<Shared>();
    // These point into the same shared object and so stay valid as long as the taker does.
    shared->taker.lock = &shared->lock;
    shared->taker.entered = &shared->entered;
    shared->event.Add(MakeDelegate(&shared->taker, &LockTaker::Take));
    shared->event.Add(MakeDelegate(&shared->counter, &Counter::Tick0));
    // The futures are taken before the threads start, and a promise gives out its future just
    // once.
    std::future<void> removed = shared->removed.get_future();
    std::future<void> emitted = shared->emitted.get_future();

    // The subscriber: takes its lock, and while holding it unsubscribes both handlers once the
    // first one runs (and waits for that lock) on the emitting thread.
    std::thread([shared] {
        std::unique_lock<std::mutex> held(shared->lock);
        shared->locked.set_value();
        // Waits until the first handler is running. It then blocks on the lock held here, so both
        // removals happen in the middle of an emission that cannot go on until the unlock.
        shared->entered.get_future().wait();
        shared->event.Remove(MakeDelegate(&shared->taker, &LockTaker::Take));
        shared->event.Remove(MakeDelegate(&shared->counter, &Counter::Tick0));
        held.unlock();
        shared->removed.set_value();
    }).detach();
    // The emitter must not start before the subscriber holds the lock. Otherwise the first handler
    // could get the lock, finish, and let the counter run before its removal.
    shared->locked.get_future().wait();
    std::thread([shared] {
        shared->event.Emit();
        shared->emitted.set_value();
    }).detach();

    // Remove has to return first, because the subscriber releases the lock after it. Only then can
    // the blocked handler and the emission finish.
    ASSERT_EQ(removed.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "Remove deadlocked";
    ASSERT_EQ(emitted.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "Emit deadlocked";
    // The second handler was removed before its turn, so that emission skipped it.
    EXPECT_EQ(shared->taker.calls.load(), 1);
    EXPECT_EQ(shared->counter.calls.load(), 0);
    EXPECT_TRUE(shared->event.Empty());
}

}  // namespace
