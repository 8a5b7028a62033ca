/*
 * Reads a worker slot's request and stop flag under its spin lock, so each reader sees both fields
 * at one moment.
 */
#include "server/photos/worker_slot.h"

QZRefPtr<PhotoRequest> WorkerSlot::GetCurrent() {
    QZSpinLockHolder hold(lock);
    return current;
}

bool WorkerSlot::IsWithdrawn() {
    QZSpinLockHolder hold(lock);
    return !current || stop;
}

bool IsJobCancelled(WorkerSlot* slot) { return slot && slot->IsWithdrawn(); }
