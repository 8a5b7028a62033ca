/*
 * Keeps a process-wide queue of delegate chains and their arguments that any thread may post to
 * and the main thread drains. Two pairs of parallel arrays, pending and running, are swapped at
 * each run, so posting goes on into a fresh pending array while the running batch fires without
 * the mutex held. A call's id is its batch's base plus its slot index, which lets Cancel find a
 * call in either batch by arithmetic and withdraw it by nulling its slot. A spin-locked copy of
 * the pending count lets the tick look for work without the mutex. QZPostedCall wraps one call in
 * a shared Task whose atomic id tells its destructor whether the call still waits and can be
 * cancelled.
 */
#include "foundation/task_queue.h"

#include <atomic>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "foundation/array.h"
#include "foundation/spin_lock.h"

namespace {

using EventArray = QZArray<QZRefPtr<QZDelegate>>;
using ArgumentArray = QZArray<QZRefPtr<QZMTRefClass>>;

struct QueueState {
    boost::mutex lock;
    QZSpinLock countLock;     // guards pendingCount; taken inside `lock`
    int32_t pendingCount = 0;  // mirrors pendingEvents->Count()
    EventArray* pendingEvents = nullptr;
    ArgumentArray* pendingArguments = nullptr;
    EventArray* runningEvents = nullptr;
    ArgumentArray* runningArguments = nullptr;
    // Id of slot 0 of the pending array; Post hands out idBase plus the new slot's index.
    int32_t idBase = 0;
    // Id of slot 0 of the batch being fired, -1 while no batch is firing.
    int32_t runningBase = -1;
    // Lets RunPending return at once when a call it fires runs the queue again.
    bool running = false;  // main thread only
};

QueueState& State() {
    // Never deleted, so no exit-time destructor runs for the state.
    static QueueState* state = new QueueState;
    return *state;
}

void SetPendingCount(QueueState& q, int32_t n) {
    QZSpinLockHolder hold(q.countLock);
    q.pendingCount = n;
}

// Withdraws slot i of a batch; under the queue lock.
bool CancelSlot(EventArray* events, ArgumentArray* arguments, int32_t i, QZRefPtr<QZDelegate>& chain,
                QZRefPtr<QZMTRefClass>& argument) {
    // A null slot is a call already fired or cancelled.
    if (!(*events)[i]) return false;
    chain = (*events)[i];
    argument = (*arguments)[i];
    events->SetAt(i, nullptr);
    arguments->SetAt(i, nullptr);
    return true;
}

}  // namespace

// The arrays are made only once; a second Init keeps them and their calls and only restarts the
// ids at 1.
bool QZTaskQueue::Init() {
    QueueState& q = State();
    boost::lock_guard<boost::mutex> hold(q.lock);
    if (!q.pendingEvents) {
        q.pendingEvents = new EventArray;
        q.pendingArguments = new ArgumentArray;
        q.runningEvents = new EventArray;
        q.runningArguments = new ArgumentArray;
    }
    q.idBase = 1;
    q.runningBase = -1;
    SetPendingCount(q, 0);
    return true;
}

void QZTaskQueue::Cleanup() {
    QueueState& q = State();
    EventArray* events[2];
    ArgumentArray* arguments[2];
    {
        boost::lock_guard<boost::mutex> hold(q.lock);
        events[0] = q.pendingEvents;
        events[1] = q.runningEvents;
        arguments[0] = q.pendingArguments;
        arguments[1] = q.runningArguments;
        // With the pointers null, Post and Cancel fail and a RunPending in progress stops after
        // its current call.
        q.pendingEvents = q.runningEvents = nullptr;
        q.pendingArguments = q.runningArguments = nullptr;
        q.idBase = 0;
        q.runningBase = -1;
        SetPendingCount(q, 0);
    }
    // Released outside the lock: an argument's destructor may post or cancel.
    for (int i = 0; i < 2; ++i) {
        delete events[i];
        delete arguments[i];
    }
}

int32_t QZTaskQueue::Post(const QZEvent& event, QZMTRefClass* argument) {
    return Post(event.Chain(), argument);
}

int32_t QZTaskQueue::Post(QZDelegate* chain, QZMTRefClass* argument) {
    if (!chain) return 0;
    QueueState& q = State();
    boost::lock_guard<boost::mutex> hold(q.lock);
    if (!q.pendingEvents) return 0;
    // Room in both arrays first, so they never come out of step.
    int32_t n = q.pendingEvents->Count();
    if (!q.pendingEvents->Reserve(n + 1) || !q.pendingArguments->Reserve(n + 1)) return 0;
    q.pendingArguments->Add(QZRefPtr<QZMTRefClass>(argument));
    {
        QZSpinLockHolder count(q.countLock);
        // Added under the spin lock so GetPendingCount never sees the array and the count
        // disagree.
        q.pendingEvents->Add(QZRefPtr<QZDelegate>(chain));
        q.pendingCount = q.pendingEvents->Count();
    }
    // Example: with idBase 4 and two calls already pending, the third gets 4 + 3 - 1 = 6.
    return q.idBase + q.pendingEvents->Count() - 1;
}

bool QZTaskQueue::Cancel(int32_t id) {
    if (id == 0) return false;
    QueueState& q = State();
    QZRefPtr<QZDelegate> chain;
    QZRefPtr<QZMTRefClass> argument;
    bool found = false;
    {
        boost::lock_guard<boost::mutex> hold(q.lock);
        if (!q.pendingEvents) return false;
        auto inPending = [&] {
            int32_t n = q.pendingEvents->Count();
            // Out of range returns false so the other batch is tried; in range with an empty slot
            // still ends the search, with found left false.
            if (id < q.idBase || id - q.idBase >= n) return false;
            found = CancelSlot(q.pendingEvents, q.pendingArguments, id - q.idBase, chain, argument);
            return true;
        };
        auto inRunning = [&] {
            if (q.runningBase == -1) return false;
            int32_t n = q.runningEvents->Count();
            if (id < q.runningBase || id - q.runningBase >= n) return false;
            found = CancelSlot(q.runningEvents, q.runningArguments, id - q.runningBase, chain, argument);
            return true;
        };
        // After the ids wrapped, an id may lie in both ranges: the older batch is meant.
        if (q.runningBase != -1 && q.idBase < q.runningBase) {
            if (!inRunning()) inPending();
        } else {
            if (!inPending()) inRunning();
        }
    }
    // The withdrawn call's references go outside the lock.
    return found;
}

void QZTaskQueue::RunPending() {
    QueueState& q = State();
    if (q.running) return;
    q.running = true;
    boost::unique_lock<boost::mutex> hold(q.lock);
    if (!q.pendingEvents) {
        q.running = false;
        return;
    }
    // The running array was emptied at the end of the previous run, so pending starts empty after
    // the swap.
    std::swap(q.pendingEvents, q.runningEvents);
    std::swap(q.pendingArguments, q.runningArguments);
    SetPendingCount(q, q.pendingEvents->Count());
    int32_t batch = q.runningEvents->Count();
    q.runningBase = q.idBase;
    // Example: ids 1 to 3 pending give runningBase 1 and idBase 4; once idBase has reached kIdWrap
    // the next batch starts again at 1.
    q.idBase = q.idBase >= kIdWrap ? 1 : q.idBase + batch;

    for (int32_t i = 0; i < batch; ++i) {
        QZRefPtr<QZDelegate> chain;
        QZRefPtr<QZMTRefClass> argument;
        // Taking the call out of its slot under the lock makes a Cancel racing with this run
        // return false instead of withdrawing a call that is firing.
        if (!CancelSlot(q.runningEvents, q.runningArguments, i, chain, argument)) continue;
        // Unlocked while firing so the call can post or cancel; boost::mutex is not recursive.
        hold.unlock();
        QZEvent event;
        event += chain;
        try {
            event.Fire(nullptr, static_cast<QZMTRefClass*>(argument.Get()));
        } catch (...) {
            // One failing call must not strand the rest of the batch.
        }
        // Released before the lock is taken again: a destructor here may post or cancel.
        event.Clear();
        chain.Reset();
        argument.Reset();
        hold.lock();
        if (!q.runningEvents) break;  // cleaned up from inside a call
    }
    q.runningBase = -1;
    // Whatever the running arrays still hold moves into these locals, released after the unlock,
    // and the running arrays are left empty for the next swap.
    EventArray events;
    ArgumentArray arguments;
    if (q.runningEvents) {
        std::swap(events, *q.runningEvents);
        std::swap(arguments, *q.runningArguments);
    }
    hold.unlock();
    q.running = false;
}

int32_t QZTaskQueue::GetPendingCount() {
    QueueState& q = State();
    QZSpinLockHolder hold(q.countLock);
    return q.pendingCount;
}

void QZTaskQueue::SetIdBaseForTesting(int32_t idBase) {
    QueueState& q = State();
    boost::lock_guard<boost::mutex> hold(q.lock);
    q.idBase = idBase;
}

void QZRunPostedCallsOnTick(void*, void*, void*) {
    // The spin-locked count is looked at first so an idle tick never takes the queue mutex.
    if (QZTaskQueue::GetPendingCount() != 0) QZTaskQueue::RunPending();
}

// ---- QZPostedCall ----

namespace {
// The id of a call that is being posted and has no id yet.
constexpr uint32_t kPosting = 0xFFFFFFFFu;
}  // namespace

// Shared by the QZPostedCall and the queue, which holds it as the posted argument; postedId reads
// kPosting until the constructor stores what Post returned.
struct QZPostedCall::Task : QZMTRefClass {
    QZRefPtr<QZDelegate> delegate;
    QZRefPtr<QZMTRefClass> argument;
    std::atomic<uint32_t> postedId{kPosting};
};

QZPostedCall::QZPostedCall(QZDelegate* delegate, QZMTRefClass* argument) : m_task(new Task) {
    m_task->delegate = delegate;
    m_task->argument = argument;
    // Posts the static Run with the Task as its argument; Run fires the wrapped delegate.
    int32_t id = QZTaskQueue::Post(QZMakeDelegate(&QZPostedCall::Run), m_task.Get());
    // The call may already have run on the main thread; then its id stays 0.
    uint32_t expected = kPosting;
    m_task->postedId.compare_exchange_strong(expected, static_cast<uint32_t>(id));
}

QZPostedCall::~QZPostedCall() {
    // Swapping in 0 makes the cancel happen at most once, and only for a call with a real id; a
    // call that ran or failed to post has 0.
    uint32_t id = m_task->postedId.exchange(0);
    if (id != 0 && id != kPosting) QZTaskQueue::Cancel(static_cast<int32_t>(id));
}

uint32_t QZPostedCall::GetPostedId() const {
    uint32_t id = m_task->postedId.load();
    // kPosting shows only while the constructor has not stored the id yet, and is reported as 0.
    return id == kPosting ? 0 : id;
}

void QZPostedCall::Run(void*, void*, void* arg) {
    auto* task = static_cast<Task*>(static_cast<QZMTRefClass*>(arg));
    // Clearing the id first makes a later destructor skip Cancel for a call that is already
    // firing.
    task->postedId.store(0);
    // Moved out so the delegate and argument are released when this run ends, not with the last
    // reference to the Task.
    QZRefPtr<QZDelegate> delegate = std::move(task->delegate);
    QZRefPtr<QZMTRefClass> argument = std::move(task->argument);
    if (delegate) {
        QZEvent event;
        event += delegate;
        event.Fire(nullptr, static_cast<QZMTRefClass*>(argument.Get()));
    }
}
