/*
 * Builds and reads the RPC layer's messages, each a dictionary keyed by small numbers: key 1 holds
 * the kind and key 2 the call id, and the other keys depend on the kind. Every builder starts from
 * SetRpcHeader and adds its own entries through Put, which turns a failed value or entry into a
 * null message. WriteInvokeRequest encodes the same invoke dictionary straight into a small stack
 * buffer and queues it as one frame. It falls back to CreateInvokeRequest and WriteBlock when the
 * entries do not fit or framing fails. The readers look keys up in the received dictionary and
 * give 0 or null when a key is missing or holds another type.
 */
#include "net/rpc_message.h"

#include <new>

#include "foundation/value_codec.h"
#include "net/message.h"
#include "net/packet_sender.h"

uint8_t QZRpcGetMessageKind(const QZDictionary* dict) {
    const QZValue* v = QZDictionary::Lookup(dict, kQZRpcKeyKind);
    // Kinds start at 1, so 0 stands for a dictionary with no usable kind, whether key 1 is missing
    // or holds another type.
    if (!v || v->GetType() != QZType::kUInt8) return 0;
    return v->GetPayload()[0];
}

bool QZRpcArguments::Add(QZValue* value) {
    QZRefPtr<QZValue> keep(value);  // a new value is freed when the list cannot take it
    // The nothrow new gives null when memory runs out, so Add then returns false instead of
    // throwing.
    if (!m_values) m_values = new (std::nothrow) QZValueArray();
    return m_values && m_values->Add(value);
}

// ---- Builders ----

namespace {
// Sets key to a new value; false when the value or the entry could not be made.
bool Put(QZDictionary* dict, uint32_t key, QZValue* value) {
    // The value factories may give null, and that is reported as a failed entry rather than
    // stored.
    if (!value) return false;
    QZRefPtr<QZValue> hold(value);
    return dict->SetValue(key, value);
}

// The arguments go in only when there are any.
bool PutArguments(QZDictionary* dict, uint32_t key, QZRpcArguments* args) {
    // Absent or empty arguments count as success, so the key is simply left out of the message.
    if (!args || args->IsEmpty()) return true;
    return dict->SetValue(key, args->GetValues());
}

int32_t SettingOf(QZRpcArguments* args) {
    // The arguments' own setting is used only when they carry values; otherwise the message goes
    // with setting 1.
    return args && !args->IsEmpty() ? args->GetCompression() : kQZRpcDefaultCompression;
}
}  // namespace

QZRefPtr<QZMessage> QZMessage::SetRpcHeader(uint8_t kind, uint32_t callId, int32_t setting) {
    QZRefPtr<QZDictionary> dict(new QZDictionary());
    // Either failure gives a null message, which every builder below passes on as null.
    if (!Put(dict, kQZRpcKeyKind, QZValue::NewUInt8(kind)) || !Put(dict, kQZRpcKeyCallId, QZValue::NewUInt32(callId)))
        return nullptr;
    return QZMakeRef<QZMessage>(dict.Get(), setting);
}

QZRefPtr<QZMessage> QZMessage::CreateReply(uint32_t callId, QZValue* result, int32_t setting) {
    QZRefPtr<QZMessage> m = SetRpcHeader(kQZRpcReply, callId, setting);
    // A null result gives a plain success reply without key 3, as the subscribe handler sends.
    if (m && result && !m->GetDictionary()->SetValue(kQZRpcKeyResult, result)) return nullptr;
    return m;
}

QZRefPtr<QZMessage> QZMessage::CreateErrorReply(uint32_t callId, uint32_t code, int32_t setting) {
    QZRefPtr<QZMessage> m = SetRpcHeader(kQZRpcReply, callId, setting);
    // The error code goes under key 4; a reply carries either a result or a code.
    if (m && !Put(m->GetDictionary(), kQZRpcKeyCode, QZValue::NewUInt32(code))) return nullptr;
    return m;
}

QZRefPtr<QZMessage> QZMessage::CreateObjectRequest(uint32_t callId, const QZUuid& classId, QZRpcArguments* args) {
    QZRefPtr<QZMessage> m = SetRpcHeader(kQZRpcCreate, callId, SettingOf(args));
    if (!m) return nullptr;
    QZDictionary* d = m->GetDictionary();
    // A create request carries the class id under key 3 and any arguments under key 4.
    if (!Put(d, 3, QZValue::NewUuid(classId)) || !PutArguments(d, 4, args)) return nullptr;
    return m;
}

QZRefPtr<QZMessage> QZMessage::CreateInvokeRequest(uint32_t callId, uint32_t handle, uint32_t methodId,
                                                   QZRpcArguments* args, uint8_t flags) {
    QZRefPtr<QZMessage> m = SetRpcHeader(kQZRpcInvoke, callId, SettingOf(args));
    if (!m) return nullptr;
    QZDictionary* d = m->GetDictionary();
    // An invoke request carries the handle under key 3, the method id under key 4 and any
    // arguments under key 5.
    if (!Put(d, 3, QZValue::NewUInt32(handle)) || !Put(d, 4, QZValue::NewUInt32(methodId)) ||
        !PutArguments(d, 5, args))
        return nullptr;
    // Key 6 is written only for nonzero flags, so a plain call has no key 6 and reads back as
    // flags 0.
    if (flags != 0 && !Put(d, kQZRpcKeyInvokeFlags, QZValue::NewUInt8(flags))) return nullptr;
    return m;
}

namespace {
// One fixed-size entry as a dictionary body holds it: key, type tag, the value's bytes.
template <class T>
void WriteFixedEntry(QZValueWriter* writer, uint32_t key, int32_t type, T value) {
    writer->WriteVarInt(key);
    writer->WriteUInt8(uint8_t(type));
    // The bytes are copied as the value lies in memory, so the size follows T. The constants
    // passed in must keep their types: uint8_t for the kind and flags (1 byte), uint32_t for ids
    // and handles (4 bytes).
    writer->WriteBytes(&value, int32_t(sizeof(value)));
}
}  // namespace

bool QZMessage::WriteInvokeRequest(QZPacketSender* sender, uint32_t callId, uint32_t handle, uint32_t methodId,
                                   QZRpcArguments* args, uint8_t flags) {
    if (!sender) return false;
    // The entries in the order CreateInvokeRequest enters them, which is the order they are
    // encoded in.
    const bool hasArgs = args && !args->IsEmpty();
    uint8_t content[kQZSmallBlockContent];
    QZValueWriter writer(content, kQZSmallBlockContent);
    // The entry count comes first and must match what follows. With arguments and flags 1 it is 4
    // + 1 + 1 = 6; with neither it is 4.
    writer.WriteVarInt(4 + (hasArgs ? 1 : 0) + (flags != 0 ? 1 : 0));
    WriteFixedEntry(&writer, kQZRpcKeyKind, QZType::kUInt8, kQZRpcInvoke);
    WriteFixedEntry(&writer, kQZRpcKeyCallId, QZType::kUInt32, callId);
    WriteFixedEntry(&writer, 3, QZType::kUInt32, handle);
    WriteFixedEntry(&writer, 4, QZType::kUInt32, methodId);
    if (hasArgs) {
        writer.WriteVarInt(5);
        // The argument array goes in as a typed value after its key, as the dictionary encoder
        // would write it.
        writer.WriteTypedValue(args->GetValues(), true);
    }
    if (flags != 0) WriteFixedEntry(&writer, kQZRpcKeyInvokeFlags, QZType::kUInt8, flags);
    uint8_t frame[kQZSmallBlockFrame];
    // A writer error, for instance arguments too large for kQZSmallBlockContent, or a framing
    // result of 0 leaves size 0. That sends the request down the general path below.
    int32_t size = writer.GetError() == 0 ? QZFrameSmallBlock(content, writer.GetSize(), SettingOf(args), frame) : 0;
    // The frame is queued under the call id.
    if (size > 0) return sender->Enqueue(callId, frame, size);
    QZRefPtr<QZMessage> m = CreateInvokeRequest(callId, handle, methodId, args, flags);
    return m && m->WriteBlock(sender, m->GetSendSetting());
}

QZRefPtr<QZMessage> QZMessage::CreateReleaseRequest(uint32_t callId, uint32_t handle) {
    QZRefPtr<QZMessage> m = SetRpcHeader(kQZRpcRelease, callId, kQZRpcDefaultCompression);
    if (m && !Put(m->GetDictionary(), 3, QZValue::NewUInt32(handle))) return nullptr;
    return m;
}

QZRefPtr<QZMessage> QZMessage::CreateKeepAlive() {
    // A keep-alive answers no call, so its call id is 0.
    return SetRpcHeader(kQZRpcKeepAlive, 0, kQZRpcDefaultCompression);
}

QZRefPtr<QZMessage> QZMessage::CreateFragment(uint32_t callId, uint32_t totalLength, bool isFirst,
                                              const void* bytes, int32_t length) {
    // Fragments use setting 0.
    QZRefPtr<QZMessage> m = SetRpcHeader(kQZRpcFragment, callId, kQZRpcFragmentCompression);
    if (!m) return nullptr;
    QZDictionary* d = m->GetDictionary();
    if (!Put(d, kQZRpcKeyPiece, new QZBlobRef(bytes, length))) return nullptr;
    // Only the first fragment says how long the whole message is; the later ones carry only their
    // piece.
    if (isFirst && !Put(d, kQZRpcKeyTotal, QZValue::NewUInt32(totalLength))) return nullptr;
    return m;
}

// ---- Readers ----

uint8_t QZMessage::GetKind() const { return QZRpcGetMessageKind(m_dict.Get()); }

uint32_t QZMessage::GetCallId() const { return GetUInt32(kQZRpcKeyCallId); }

QZValue* QZMessage::GetResult() const { return QZDictionary::Lookup(m_dict.Get(), kQZRpcKeyResult); }

uint32_t QZMessage::GetResultCode() const { return GetUInt32(kQZRpcKeyCode); }

uint32_t QZMessage::GetUInt32(uint32_t key) const {
    return QZValue::GetUInt32(QZDictionary::Lookup(m_dict.Get(), key));
}

bool QZMessage::HasUInt32(uint32_t key) const {
    const QZValue* v = QZDictionary::Lookup(m_dict.Get(), key);
    return v && v->GetType() == QZType::kUInt32;
}

uint8_t QZMessage::GetUInt8(uint32_t key) const {
    const QZValue* v = QZDictionary::Lookup(m_dict.Get(), key);
    // A missing key or another type reads as 0, so a caller cannot tell 0 apart from absent here.
    return v && v->GetType() == QZType::kUInt8 ? v->GetPayload()[0] : 0;
}

QZUuid QZMessage::GetId(uint32_t key) const { return QZValue::GetUuid(QZDictionary::Lookup(m_dict.Get(), key)); }

bool QZMessage::GetBool(uint32_t key) const { return QZValue::GetBool(QZDictionary::Lookup(m_dict.Get(), key)); }

QZValueArray* QZMessage::GetArray(uint32_t key) const {
    QZValue* v = QZDictionary::Lookup(m_dict.Get(), key);
    // The value is used as an array only when its type tag says so; anything else gives null.
    return v && v->GetType() == QZType::kArray ? static_cast<QZValueArray*>(v) : nullptr;
}

const QZBlob* QZMessage::GetBlob(uint32_t key) const {
    return QZValue::AsBlob(QZDictionary::Lookup(m_dict.Get(), key));
}
