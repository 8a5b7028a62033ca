/*
 * Packs a payload into the data-file container and reads it back. Encoding compresses into a
 * buffer that leaves room for the header, writes the header and a new random key, then scrambles
 * the body in place under that key. Decoding picks the layout from the first bytes, unscrambles
 * the body in place with the key stored in the file, and decompresses. The path functions wrap
 * these steps around the safe file write and the whole-file read.
 */
#include "foundation/data_file.h"

#include "foundation/files.h"
#include "foundation/scrambler.h"
#include "foundation/uuid.h"
#include "foundation/value_block.h"

namespace {

constexpr int32_t kV3KeyOffset = 4;
constexpr int32_t kV2KeyOffset = 1;
constexpr int32_t kV1BodyOffset = 1;

// Any decompression failure is reported as corrupt, whatever its cause.
int32_t Unpack(const uint8_t* body, int32_t size, QZByteBuffer* payload) {
    return QZLz4Decompress(body, size, payload) ? 0 : kQZDataFileCorrupt;
}

}  // namespace

bool QZEncodeDataFile(const void* payload, int32_t size, QZByteBuffer* out) {
    if (!QZLz4Compress(payload, size, out, kQZDataFileHeaderSize)) return false;
    QZUuid key = QZUuid::NewRandom();
    uint8_t* p = out->GetData();
    p[0] = 0;
    p[1] = uint8_t(kQZDataFileVersion);
    p[2] = uint8_t(kQZDataFileVersion >> 8);
    p[3] = 0;
    for (size_t i = 0; i < QZUuid::kSize; ++i) p[kV3KeyOffset + i] = key.Bytes()[i];
    // Source and destination are the same bytes, so the compressed body is overwritten by its
    // scrambled form.
    QZScrambler::Scramble(p + kQZDataFileHeaderSize, size_t(out->GetSize() - kQZDataFileHeaderSize),
                          p + kQZDataFileHeaderSize, key.Bytes());
    return true;
}

int32_t QZDecodeDataFileInPlace(QZByteBuffer& file, QZByteBuffer* payload) {
    payload->Free();
    int32_t n = file.GetSize();
    if (n < kQZDataFileMinSize) return kQZDataFileUnreadable;
    uint8_t* p = file.GetData();
    // The version is byte 0, or bytes 1 and 2 when byte 0 is 0. Only 00 03 00 is version 3:
    // "00 01" and "00 02" were never written and are refused.
    if (p[0] == 1) return Unpack(p + kV1BodyOffset, n - kV1BodyOffset, payload);
    if (p[0] == 2) {
        if (n < kQZDataFileV2HeaderSize) return kQZDataFileCorrupt;
        QZScrambler::Unscramble(p + kQZDataFileV2HeaderSize, size_t(n - kQZDataFileV2HeaderSize),
                                p + kQZDataFileV2HeaderSize, p + kV2KeyOffset);
        return Unpack(p + kQZDataFileV2HeaderSize, n - kQZDataFileV2HeaderSize, payload);
    }
    uint16_t version = uint16_t(p[1] | p[2] << 8);
    // A byte 0 other than 0, 1 or 2, or any version but 3 after a 0, is refused; the minimum size
    // of 4 already guarantees bytes 1 and 2 exist.
    if (p[0] != 0 || version != kQZDataFileVersion) return kQZDataFileBadVersion;
    if (n < kQZDataFileHeaderSize) return kQZDataFileCorrupt;
    QZScrambler::Unscramble(p + kQZDataFileHeaderSize, size_t(n - kQZDataFileHeaderSize), p + kQZDataFileHeaderSize,
                            p + kV3KeyOffset);
    return Unpack(p + kQZDataFileHeaderSize, n - kQZDataFileHeaderSize, payload);
}

int32_t QZDecodeDataFile(const void* bytes, int32_t size, QZByteBuffer* payload) {
    QZByteBuffer copy;
    // An empty input skips the copy and reaches the size check, which reports it unreadable.
    if (size > 0 && !copy.SetData(bytes, size)) {
        payload->Free();
        return kQZDataFileUnreadable;
    }
    return QZDecodeDataFileInPlace(copy, payload);
}

bool QZWriteDataFile(const QZString& path, const void* payload, int32_t size) {
    QZByteBuffer file;
    return QZEncodeDataFile(payload, size, &file) && QZSafeWriteBuffer(path, file);
}

int32_t QZReadDataFile(const QZString& path, QZByteBuffer* payload) {
    payload->Free();
    if (!QZFileExists(path)) return kQZDataFileMissing;
    QZByteBuffer file;
    if (!QZReadFile(path, &file)) return kQZDataFileUnreadable;
    return QZDecodeDataFileInPlace(file, payload);
}
