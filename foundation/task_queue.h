// The posted-call queue: any thread hands an event and an argument object to the main thread,
// where the shared tick runs every pending call in posting order. A call can be cancelled by its
// id until it has been fired. The queue runs only while a tick handler that runs it
// (QZRunPostedCallsOnTick) is subscribed to QZTickEvent; the program subscribes one at start-up.
//
// A posted argument reaches the handler as a QZMTRefClass* passed as the void* argument.
#pragma once

#include <cstdint>

#include "foundation/event.h"
#include "foundation/refcount.h"

class QZTaskQueue {
public:
    // The id base starts again at 1 after reaching this.
    static constexpr int32_t kIdWrap = 0x1FFFFFFF;

    // Makes the queue (empty, first id 1). True.
    static bool Init();
    // Drops every queued call without firing it and deletes the queue.
    static void Cleanup();

    // Queues the event's subscribers (as they are now) with a new reference to argument (null
    // allowed). Returns the call's id, 0 when the event has no subscriber or the queue is not
    // made. Any thread.
    static int32_t Post(const QZEvent& event, QZMTRefClass* argument);
    static int32_t Post(QZDelegate* chain, QZMTRefClass* argument);
    // True when the call was still waiting (pending, or in the running batch and not reached)
    // and is now withdrawn; false for 0, an unknown id, or a call already fired or cancelled.
    static bool Cancel(int32_t id);
    // Main thread: fires every pending call in posting order, with no queue lock held while a
    // call runs. Calls posted meanwhile wait for the next run. A run started from inside a call
    // (a nested message loop whose tick asks again) returns at once.
    static void RunPending();
    // The pending count, read under the spin lock only (the tick's cheap look).
    static int32_t GetPendingCount();

    // Tests: the id the next batch starts from.
    static void SetIdBaseForTesting(int32_t idBase);
};

// The tick handler that runs the queue: subscribe it to QZTickEvent with
// QZMakeDelegate(&QZRunPostedCallsOnTick).
void QZRunPostedCallsOnTick(void* target, void* sender, void* arg);

// One posted call on the main thread: constructing it posts delegate(null, argument); dropping
// its last reference before the call ran withdraws it.
class QZPostedCall : public QZMTRefClass {
public:
    QZPostedCall(QZDelegate* delegate, QZMTRefClass* argument);
    ~QZPostedCall() override;

    // The queue's id while the call waits, 0 once it runs (or when it could not be posted).
    uint32_t GetPostedId() const;

private:
    struct Task;
    static void Run(void* target, void* sender, void* arg);

    QZRefPtr<Task> m_task;
};
