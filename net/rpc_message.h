// The RPC layer's vocabulary: message kinds and their keys, the result codes, the fragment and
// keep-alive rules, and the argument list of a request. The message builders and readers are
// QZMessage's (net/message.h).
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/value.h"

// Kinds (key 1, unsigned 8-bit).
constexpr uint8_t kQZRpcReply = 1;
constexpr uint8_t kQZRpcCreate = 2;
constexpr uint8_t kQZRpcOpen = 3;
constexpr uint8_t kQZRpcRelease = 4;
constexpr uint8_t kQZRpcInvoke = 5;
constexpr uint8_t kQZRpcEvent = 6;
constexpr uint8_t kQZRpcSubscribe = 7;
constexpr uint8_t kQZRpcFragment = 8;
constexpr uint8_t kQZRpcKeepAlive = 9;
constexpr uint8_t kQZRpcFirstKind = kQZRpcReply;
constexpr uint8_t kQZRpcLastKind = kQZRpcKeepAlive;

// Keys every message carries; the others mean what the kind says (3 to 6).
constexpr uint32_t kQZRpcKeyKind = 1;
constexpr uint32_t kQZRpcKeyCallId = 2;
constexpr uint32_t kQZRpcKeyResult = 3;      // reply: result
constexpr uint32_t kQZRpcKeyCode = 4;        // reply: result code of an error
constexpr uint32_t kQZRpcKeyPiece = 4;       // fragment: the piece
constexpr uint32_t kQZRpcKeyTotal = 5;       // first fragment: the whole length
constexpr uint32_t kQZRpcKeyInvokeFlags = 6;

// Invoke flag: the sender wants no reply (the receiver answers anyway).
constexpr uint8_t kQZRpcFlagOneWay = 0x01;

// An encoded message longer than this goes out as fragments of this size, the last one shorter.
constexpr int32_t kQZRpcFragmentSize = 51200;
// A side that has neither received a message nor sent a keep-alive for more than this sends one.
constexpr int64_t kQZRpcKeepAliveMs = 3000;

// Compression settings the layer uses for its own messages.
constexpr int32_t kQZRpcDefaultCompression = 1;
constexpr int32_t kQZRpcFragmentCompression = 0;

// Result codes (HRESULT kind); 0 is success.
constexpr uint32_t QZRPC_E_NO_REPLY = 0x80010001;
constexpr uint32_t QZRPC_E_EXCEPTION = 0x80010002;
constexpr uint32_t QZRPC_E_BAD_MESSAGE = 0x80010003;
constexpr uint32_t QZRPC_E_DISCONNECTED = 0x80010005;
constexpr uint32_t QZRPC_E_NOT_IMPLEMENTED = 0x80010006;
constexpr uint32_t QZRPC_E_NO_OBJECT = 0x80010007;
constexpr uint32_t QZRPC_E_NO_CLASS = 0x80010008;
constexpr uint32_t QZRPC_E_UNKNOWN_METHOD = 0x80010009;
constexpr uint32_t QZRPC_E_NO_SUBSCRIPTION = 0x8001000A;
constexpr uint32_t QZRPC_E_NOT_OPEN = 0x8001000B;
constexpr uint32_t QZRPC_E_CANCELLED = 0x8001000C;
constexpr uint32_t QZRPC_S_REPLY_LATER = 0x8001000D;

// The kind of an RPC dictionary: key 1 when it is an unsigned 8-bit value, else 0.
uint8_t QZRpcGetMessageKind(const QZDictionary* dict);

// The argument list of a request, with the setting the request is sent with. A list taken out of
// a received message has setting 1.
class QZRpcArguments : public QZMTRefClass {
public:
    explicit QZRpcArguments(QZValueArray* values = nullptr, int32_t setting = kQZRpcDefaultCompression)
        : m_values(values), m_setting(setting) {}

    QZValueArray* GetValues() const { return m_values.Get(); }
    bool IsEmpty() const { return !m_values || m_values->Count() == 0; }
    int32_t GetCompression() const { return m_setting; }
    void SetCompression(int32_t setting) { m_setting = setting; }
    // Appends with a new reference; makes the array on first use. False when memory ran out
    // or value is null; a value nobody holds yet is then freed.
    bool Add(QZValue* value);

private:
    QZRefPtr<QZValueArray> m_values;
    int32_t m_setting;
};
