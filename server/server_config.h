// server.cfg as far as the link server needs it: the container (a stored value block inside the
// scrambled data-file container) and the link part under key 2. The file keeps the pairing keys,
// so it is written with mode 0600 through the safe whole-file replacement, into a folder of mode
// 0700 (tightened when it was made looser).
#pragma once

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/value.h"

class LinkServer;

// The file's dictionary, or null when it is missing, unreadable or not of format 1.
QZRefPtr<QZDictionary> ReadServerConfig(const QZString& path);
// The whole dictionary as the file; false (the old file untouched) on failure.
bool WriteServerConfig(const QZString& path, const QZDictionary* dict);

// The server identity and the paired phones from the file (LinkServer::Load of key 2); false
// when the file or its link part cannot be used.
bool LoadLinkConfig(const QZString& path, LinkServer* server);
// Writes the link part (LinkServer::Save) under key 2, keeping every other part of an existing
// file as it is.
bool SaveLinkConfig(const QZString& path, LinkServer* server);
