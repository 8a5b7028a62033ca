// Link texts: the phone app marks the photos it sends with "kelvo:" and a Base64 payload in the
// EXIF Artist tag, naming the sending device, its name, a time and a batch name. This program
// reads them and never writes them. Every decoding failure is a plain false or null.
//
// Payload: version (1), seed byte b, check c (uint16 little-endian), then the scrambled body. The
// body is descrambled by a 32-bit state that starts as ((c & 0xFF) << 8 | b) XOR K and steps to
// state * M + A before each byte, which is XORed with bits 16 to 23 of the state; it is valid
// when the low 16 bits of XXH32 (seed b) over the descrambled body equal c. Body: device id (16
// bytes), device name (varint length, UTF-8), time (int64 ticks, 16-bit offset word), batch name.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"

class QZExifTree;

// A batch's time: ticks (100 ns since 0001-01-01) and a 16-bit offset word in minutes.
struct TimeWithOffset {
    int64_t ticks = 0;
    uint16_t offset = 0;
};

// The prefix of a link text, case as written.
constexpr char kLinkTextPrefix[] = "kelvo:";
constexpr uint8_t kLinkPayloadVersion = 1;
constexpr int32_t kLinkPayloadHeadSize = 4;
// The descrambler's constants, which the phone app's scrambler shares.
constexpr uint32_t kLinkScrambleKey = 0x5A17C3;  // K, 24 bits
constexpr uint32_t kLinkScrambleMultiplier = 0x41C64E6D;  // M
constexpr uint32_t kLinkScrambleIncrement = 0x3039;  // A

// A decoded link payload.
class LinkInfo : public QZMTRefClass {
public:
    QZUuid deviceId;
    QZStringA deviceName;
    // The batch's time with its offset word.
    TimeWithOffset time;
    QZStringA batchName;
};

// The link text of an EXIF tree: the Artist tag of its first directory is removed whatever it
// holds, and its payload goes to out when it validates. False without a tree or an ASCII Artist
// tag, or when the text holds no valid link.
bool FindLinkText(QZExifTree* tree, QZByteBuffer* out);
// The prefix, the Base64 run after it, decoded into out; true when that gave bytes.
bool ParseLinkText(const QZStringA& text, QZByteBuffer* out);
// ParseLinkText and a check of the payload; out (may be null) is freed on failure.
bool ValidateLinkText(const QZStringA& text, QZByteBuffer* out);
// Checks a payload and, with out, reads its body into a new LinkInfo.
bool DecodeLinkPayload(const uint8_t* bytes, int32_t size, QZRefPtr<LinkInfo>* out);
// The LinkInfo of a payload, or null.
QZRefPtr<LinkInfo> ReadLinkInfo(const uint8_t* bytes, int32_t size);
