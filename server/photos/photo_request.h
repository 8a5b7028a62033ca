// The requests a photo service queues for its worker pools: a preview or a data request, each
// with the call id its reply is sent under. A small base and its two kinds, used together by the
// queue that holds them and the replies that answer them.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/uuid.h"
#include "foundation/value.h"

// One queued request: its call id and what it asks.
class PhotoRequest : public QZMTRefClass {
public:
    explicit PhotoRequest(uint32_t callId) : m_callId(callId) {}
    uint32_t GetCallId() const { return m_callId; }

private:
    uint32_t m_callId;
};

class PreviewRequest : public PhotoRequest {
public:
    PreviewRequest(uint32_t callId, const QZUuid& assetId, bool thumbnail, int32_t width, int32_t height)
        : PhotoRequest(callId), assetId(assetId), thumbnail(thumbnail), width(width), height(height) {}
    QZUuid assetId;
    bool thumbnail;
    int32_t width;
    int32_t height;
};

class DataRequest : public PhotoRequest {
public:
    DataRequest(uint32_t callId, QZValueArray* args) : PhotoRequest(callId), args(args) {}
    QZRefPtr<QZValueArray> args;
};
