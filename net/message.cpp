/*
 * Moves a dictionary message onto and off a connection in two framings: a handshake packet of a
 * varint length followed by the dictionary body, and for RPC one value block per message. Reads
 * check lengths before allocating and turn any bad input into null. WriteBlock frames small stored
 * or LZ4 messages on the stack and hands anything else to Encode's heap buffer.
 */
#include "net/message.h"

#include "foundation/value_block.h"
#include "foundation/value_codec.h"
#include "net/packet_sender.h"
#include "net/rpc_message.h"

QZMessage::QZMessage(QZDictionary* dict, int32_t sendSetting, bool receivedReply)
    : m_dict(dict), m_sendSetting(sendSetting), m_receivedReply(receivedReply) {}

// ---- Handshake framing ----

QZRefPtr<QZMessage> QZMessage::Read(QZStream* stream) {
    uint32_t length;
    if (!stream || !QZReadVarInt(stream, &length)) return nullptr;
    // Checked before the body is allocated: the peer is not known yet.
    if (length == 0 || length > uint32_t(kQZMaxHandshakePacket)) return nullptr;
    int64_t remaining = QZStreamRemaining(stream);
    // When the stream reports a non-negative count of bytes left, an announced length beyond it
    // fails here rather than in a short read.
    if (remaining >= 0 && int64_t(length) > remaining) return nullptr;
    QZByteBuffer body;
    if (!QZReadStreamBytes(stream, int32_t(length), &body)) return nullptr;
    QZDictionary* dict = QZParseValue(body);
    if (!dict) return nullptr;
    return QZMakeRef<QZMessage>(dict, 0);
}

bool QZMessage::Write(QZOutputStream* stream) const {
    if (!stream || !m_dict) return false;
    // The size is measured first because the varint prefix goes before the body in the same
    // writer, and it must fit the uint32 prefix.
    int64_t size = QZGetEncodedDictionarySize(m_dict.Get());
    if (size < 0 || size > INT32_MAX) return false;
    QZValueWriter writer;
    writer.WriteVarInt(uint32_t(size));
    if (!writer.WriteDictionaryBody(m_dict.Get()) || writer.GetError() != 0) return false;
    return stream->Write(writer.GetData(), writer.GetSize());
}

// ---- RPC framing ----

bool QZMessage::Encode(int32_t setting, QZByteBuffer* out) const {
    // With no dictionary, out is freed before failing, so it holds no earlier block.
    if (!m_dict) {
        out->Free();
        return false;
    }
    return QZEncodeMessageBlock(out, m_dict.Get(), setting);
}

int32_t QZFrameSmallBlock(const uint8_t* content, int32_t u, int32_t setting, uint8_t (&frame)[kQZSmallBlockFrame]) {
    if (u < 0 || u > kQZSmallBlockContent || (setting != kQZCompressStore && setting != kQZCompressLz4)) return 0;
    return QZFrameValueBlock(content, u, setting, false, frame, kQZSmallBlockFrame);
}

bool QZMessage::WriteBlock(QZPacketSender* sender, int32_t setting, bool toThread) const {
    if (!sender) return false;
    // A small message takes no heap block on its way to the sender.
    if (m_dict && (setting == kQZCompressStore || setting == kQZCompressLz4)) {
        uint8_t content[kQZSmallBlockContent];
        QZValueWriter writer(content, kQZSmallBlockContent);
        uint8_t frame[kQZSmallBlockFrame];
        // If writing into the 480-byte stack buffer fails or the frame reports 0, size stays 0 and
        // the message falls through to the heap path below.
        int32_t size = writer.WriteDictionaryBody(m_dict.Get()) && writer.GetError() == 0
                           ? QZFrameSmallBlock(content, writer.GetSize(), setting, frame)
                           : 0;
        if (size > 0) return sender->Enqueue(GetCallId(), frame, size, toThread);
    }
    QZByteBuffer block;
    if (!Encode(setting, &block)) return false;
    return sender->EnqueueBlock(GetCallId(), &block, toThread);
}

namespace {
QZRefPtr<QZMessage> WrapByKind(QZDictionary* dict) {
    if (!dict) return nullptr;
    uint8_t kind = QZRpcGetMessageKind(dict);
    if (kind < kQZRpcFirstKind || kind > kQZRpcLastKind) {
        // No message takes the dictionary here, so it is deleted before null is returned.
        delete dict;
        return nullptr;
    }
    return QZMakeRef<QZMessage>(dict, 0, kind == kQZRpcReply);
}
}  // namespace

QZRefPtr<QZMessage> QZMessage::ReadBlock(QZStream* stream) {
    return WrapByKind(QZReadValueBlock(stream, kQZMaxRpcMessageBytes));
}

QZRefPtr<QZMessage> QZMessage::FromBuffer(const QZByteBuffer& buffer) {
    QZMemoryStream stream(buffer);
    return ReadBlock(&stream);
}
