/*
 * Releases the kept object, then atomically swaps out and closes the owned descriptor; SetHandle
 * closes any descriptor it replaces.
 */
#include "foundation/refcount.h"

#include <unistd.h>

QZHandleHolder::~QZHandleHolder() {
    m_held.Reset();
    int fd = m_handle.exchange(-1);
    if (fd != -1) ::close(fd);
}

void QZHandleHolder::SetHandle(int fd) {
    int old = m_handle.exchange(fd);
    if (old != -1 && old != fd) ::close(old);
}
