/*
 * Builds and reads handshake messages. Each message's kind rides in its dictionary under
 * kSessionKindKey. The readers turn a null message, a missing key or a value of the wrong type
 * into null, false, 0 or the null id.
 */
#include "server/link/handshake_message.h"

#include <cstring>

namespace {

// The platform kind of this build, and the codes phones know the platform kinds by.
constexpr int32_t kThisPlatformKind = 1;

}  // namespace

QZRefPtr<QZMessage> MakeSessionMessage(uint16_t kind, QZDictionary* dict) {
    QZRefPtr<QZDictionary> d = dict ? dict : new QZDictionary();
    // Null when the kind cannot be stored, so callers must check the result.
    if (!d->SetValue(kSessionKindKey, QZValue::NewUInt16(kind))) return nullptr;
    return QZMakeRef<QZMessage>(d.Get(), 0);
}

uint16_t GetSessionMessageKind(const QZMessage* message) {
    QZValue* v = message ? QZDictionary::Lookup(message->GetDictionary(), kSessionKindKey) : nullptr;
    // No kind is numbered 0, so a malformed message reads as no known kind.
    if (!v || v->GetType() != QZType::kUInt16) return 0;
    uint16_t kind;
    std::memcpy(&kind, v->GetPayload(), sizeof(kind));
    return kind;
}

QZValue* GetSessionValue(const QZMessage* message, uint32_t key) {
    return message ? QZDictionary::Lookup(message->GetDictionary(), key) : nullptr;
}

bool IsTrueValue(const QZValue* value) { return value && value->GetType() == QZType::kBool && QZValue::GetBool(value); }

uint32_t GetUInt32Or0(const QZValue* value) {
    return value && value->GetType() == QZType::kUInt32 ? QZValue::GetUInt32(value) : 0;
}

QZUuid GetUuidOrNull(const QZValue* value) {
    return value && value->GetType() == QZType::kUuid ? QZValue::GetUuid(value) : QZUuid();
}

int32_t GetPlatformCode() {
    // kThisPlatformKind is the constant 1, so this build always returns 4.
    switch (kThisPlatformKind) {
    case 1: return 4;
    case 2: return 5;
    case 6: return 1;
    case 7: return 2;
    case 8: return 3;
    default: return 0;
    }
}
