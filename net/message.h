// QZMessage: the unit the network engine moves, one dictionary of typed values. Two framings put it on a connection: the handshake packet (varint body length,
// then the dictionary body) before a session turns to RPC, and from then on one value block per
// message (stored, LZ4 or raw deflate by compression setting).
//
// A message built here carries the compression setting it is to be sent with; one read off a
// connection carries setting 0 and remembers whether it was a reply.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/streams.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "foundation/value_block.h"
#include "net/output_stream.h"

class QZPacketSender;
class QZRpcArguments;

// A handshake packet's body; the session's messages are a few hundred bytes, so anything larger
// is refused before a byte of it is allocated (nobody has said who they are yet).
constexpr int32_t kQZMaxHandshakePacket = 64 * 1024;
// The largest encoded RPC message a peer may send, whole or announced by a first fragment; the
// biggest legitimate ones are preview and data replies of a few megabytes.
constexpr int32_t kQZMaxRpcMessageBytes = 32 * 1024 * 1024;

// Message content (a dictionary body) up to this size is framed on the stack by the frame below.
constexpr int32_t kQZSmallBlockContent = 480;
// Room for the framed block of such content, packed or not.
constexpr int32_t kQZSmallBlockFrame = int32_t(QZBlockFrameBound(kQZSmallBlockContent));
// Frames content of at most kQZSmallBlockContent bytes as Encode frames it at the setting
// (stored, or LZ4 when that saves bytes): the block's size, or 0 for a larger content or a
// setting other than stored or LZ4.
int32_t QZFrameSmallBlock(const uint8_t* content, int32_t size, int32_t setting, uint8_t (&frame)[kQZSmallBlockFrame]);

class QZMessage : public QZMTRefClass {
public:
    // Takes a new reference on dict (may be null). A message read off a connection is made with
    // setting 0 and receivedReply set for a reply.
    QZMessage(QZDictionary* dict, int32_t sendSetting, bool receivedReply = false);
    ~QZMessage() override = default;

    QZDictionary* GetDictionary() const { return m_dict.Get(); }
    // The compression setting the message is sent with (0 stored, 1 LZ4, 11 to 19 deflate).
    int32_t GetSendSetting() const { return m_sendSetting; }
    // Only while the message is being built.
    void SetSendSetting(int32_t setting) { m_sendSetting = setting; }
    // True for a reply (kind 1) read off a connection; false for every message built here and
    // every other kind received.
    bool IsReceivedReply() const { return m_receivedReply; }

    // ---- Handshake framing ----
    // One handshake packet, or null (zero or oversized length, short read, bad body).
    static QZRefPtr<QZMessage> Read(QZStream* stream);
    // The message as one handshake packet, handed to the stream in one write.
    bool Write(QZOutputStream* stream) const;

    // ---- RPC framing ----
    // The message as one value block under the setting (0 stored, 1 LZ4, 11 to 19 deflate).
    bool Encode(int32_t setting, QZByteBuffer* out) const;
    // Encodes and queues the block on the sender under the message's call id; toThread leaves
    // the send to the sender's thread even when the calling thread could make it at once.
    bool WriteBlock(QZPacketSender* sender, int32_t setting, bool toThread = false) const;
    // One value block from the stream (a kind 1 block is a received reply); null for a bad block,
    // one over kQZMaxRpcMessageBytes, or a kind outside 1 to 9.
    static QZRefPtr<QZMessage> ReadBlock(QZStream* stream);
    // The same over a buffer (a message put together from fragments).
    static QZRefPtr<QZMessage> FromBuffer(const QZByteBuffer& buffer);

    // Queues an invoke request under the call id, the same bytes that CreateInvokeRequest's
    // message would send; a small one is written straight from the fields, with no dictionary.
    static bool WriteInvokeRequest(QZPacketSender* sender, uint32_t callId, uint32_t handle, uint32_t methodId,
                                   QZRpcArguments* args, uint8_t flags);

    // ---- RPC messages: builders ----
    // A new message with an empty dictionary holding the kind (key 1) and call id (key 2); the
    // message is sent with the setting.
    static QZRefPtr<QZMessage> SetRpcHeader(uint8_t kind, uint32_t callId, int32_t setting = 1);
    static QZRefPtr<QZMessage> CreateReply(uint32_t callId, QZValue* result, int32_t setting);
    static QZRefPtr<QZMessage> CreateErrorReply(uint32_t callId, uint32_t code, int32_t setting = 1);
    static QZRefPtr<QZMessage> CreateObjectRequest(uint32_t callId, const QZUuid& classId, QZRpcArguments* args);
    static QZRefPtr<QZMessage> CreateInvokeRequest(uint32_t callId, uint32_t handle, uint32_t methodId,
                                                   QZRpcArguments* args, uint8_t flags);
    static QZRefPtr<QZMessage> CreateReleaseRequest(uint32_t callId, uint32_t handle);
    static QZRefPtr<QZMessage> CreateKeepAlive();
    // Kind 8: the piece goes under key 4 as borrowed bytes, which must outlive the encoding; the
    // total (key 5) only on the first piece.
    static QZRefPtr<QZMessage> CreateFragment(uint32_t callId, uint32_t totalLength, bool isFirst,
                                              const void* bytes, int32_t length);

    // ---- RPC messages: readers (a missing key or another type reads as 0 / null) ----
    uint8_t GetKind() const;
    uint32_t GetCallId() const;
    QZValue* GetResult() const;         // key 3 of a reply
    uint32_t GetResultCode() const;     // key 4 of a reply
    uint32_t GetUInt32(uint32_t key) const;
    uint8_t GetUInt8(uint32_t key) const;
    QZUuid GetId(uint32_t key) const;
    bool GetBool(uint32_t key) const;
    QZValueArray* GetArray(uint32_t key) const;
    // Key 4 of a fragment as a blob, null otherwise.
    const QZBlob* GetBlob(uint32_t key) const;
    bool HasUInt32(uint32_t key) const;

private:
    QZRefPtr<QZDictionary> m_dict;
    int32_t m_sendSetting;
    bool m_receivedReply;
};
