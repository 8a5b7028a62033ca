// server.cfg as far as the link server needs it: the container (a stored value block inside the
// scrambled data-file container) and the link part under key 2. The file keeps the pairing keys,
// so it is written with mode 0600 through the safe whole-file replacement, into a folder of mode
// 0700 (tightened when it was made looser).
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/value.h"

class LinkServer;

// The size of the digest that tells whether the file's content changed: MD5 of the value block.
constexpr int32_t kServerConfigDigestSize = 16;

// The file's dictionary, or null when it is missing, unreadable or not of format 1. When asked:
// the digest of the value block read (zero on failure), and whether anything was there at all (a
// folder under the name counts).
QZRefPtr<QZDictionary> ReadServerConfig(const QZString& path, uint8_t* digest = nullptr, bool* present = nullptr);
// The value block the file keeps (stored, so its digest depends on the content alone); false (out
// freed) on failure.
bool EncodeServerConfig(const QZDictionary* dict, QZByteBuffer* block);
// The block as the file; false (the old file untouched) on failure. The block's bytes are wiped.
bool WriteServerConfigBlock(const QZString& path, QZByteBuffer* block);
// The whole dictionary as the file; false (the old file untouched) on failure.
bool WriteServerConfig(const QZString& path, const QZDictionary* dict);

// The server identity and the paired phones from the file (LinkServer::Load of key 2); false
// when the file or its link part cannot be used.
bool LoadLinkConfig(const QZString& path, LinkServer* server);
// Writes the link part (LinkServer::Save) under key 2, keeping every other part of an existing
// file as it is.
bool SaveLinkConfig(const QZString& path, LinkServer* server);
