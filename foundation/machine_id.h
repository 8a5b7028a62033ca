// A stable 16-byte identifier of this machine that does not reveal the system's machine id: the
// id text (from /etc/machine-id) is lower-cased and trimmed, a fixed salt is appended, and the
// result becomes a name-based (version 5) UUID under a fixed namespace. Salt and namespace must
// never change once identities have been handed out.
#pragma once

#include "foundation/uuid.h"

// The identifier; all zeros when the id file is missing, empty or unusable.
QZUuid QZGetMachineId();
// Tests read another file in place of /etc/machine-id (null restores it).
void QZSetMachineIdFile(const char* path);
