// Typed metadata items: what a scan reads from an asset's file beyond the asset record (the EXIF
// tree and link payload of a JPEG photo, the camera texts of a video, the file's path), one item
// per asset, kept in the source's "hdr" store (metadata_store.h). The record bytes also go
// unchanged to phones in the photo service's data replies, so the layout is a wire format too:
//
//   record: u8 version 1, u32 seed (random per record), then the entry scrambled under
//           DeriveThumbKey(seed)
//   entry:  u8 form (4 written: the kind follows; 1 to 3 read: no kind byte, the kind is the
//           asset's format), [u8 kind 1 to 5], u8 flags (bit 0: a path follows), [path as a
//           narrow string], then the kind part:
//     1 JPEG:  u8 part version (3 written, 1 to 3 read), [version 3: varint n, n bytes of link
//              payload], varint U (0: no EXIF tree; else the size of the stored tree with its
//              presence byte), [varint P, P bytes of that form packed with raw deflate]
//     2, 3, 5: u8 part version 1
//     4 video: u8 part version 1, then make, model, encoder, location as narrow strings
//
// Every length read is checked against what remains of the entry before anything is allocated,
// and the stored tree may unpack to at most kQZMaxMetadataTreeBytes.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/value_codec.h"
#include "imaging/exif_tree.h"

inline constexpr uint8_t kMetadataRecordVersion = 1;
inline constexpr int32_t kMetadataRecordHeader = 5;  // version and seed, not scrambled
inline constexpr uint8_t kMetadataFormWithKind = 4;

// Item kinds; 1 to 3 are also the asset formats JPEG, PNG and GIF.
inline constexpr uint32_t kMetadataKindJpeg = 1;
inline constexpr uint32_t kMetadataKindPng = 2;
inline constexpr uint32_t kMetadataKindGif = 3;
inline constexpr uint32_t kMetadataKindVideo = 4;
inline constexpr uint32_t kMetadataKindOther = 5;

class MetadataItem : public QZMTRefClass {
public:
    explicit MetadataItem(uint32_t kind) : m_kind(kind) {}
    ~MetadataItem() override = default;

    // Drops what the item holds of the file's EXIF data; nothing in the base.
    virtual void ReleaseTree() {}
    // The kind part after the common fields; false when the writer or the reader failed.
    virtual bool Write(QZValueWriter* writer) const = 0;
    virtual bool Read(QZValueReader* reader) = 0;

    uint32_t GetKind() const { return m_kind; }
    const QZStringA& GetPath() const { return m_path; }
    void SetPath(const QZStringA& path) { m_path = path; }

    // The entry (form, kind, flags, path, kind part), unscrambled; false when the writer has or
    // gets an error.
    bool WriteEntry(QZValueWriter* writer) const;
    // The complete record into out; false when the entry could not be written.
    bool Encode(QZByteBuffer* out) const;

private:
    uint32_t m_kind;
    QZStringA m_path;
};

class JpegMetadataItem : public MetadataItem {
public:
    static constexpr uint8_t kPartVersion = 3;

    JpegMetadataItem() : MetadataItem(kMetadataKindJpeg) {}
    void ReleaseTree() override { m_tree.Reset(); }
    bool Write(QZValueWriter* writer) const override;
    bool Read(QZValueReader* reader) override;

    QZExifTree* GetTree() const { return m_tree.Get(); }
    void SetTree(QZExifTree* tree) { m_tree = tree; }
    const QZByteBuffer& GetLinkPayload() const { return m_linkPayload; }
    QZByteBuffer& GetLinkPayload() { return m_linkPayload; }

private:
    QZRefPtr<QZExifTree> m_tree;
    QZByteBuffer m_linkPayload;
};

// PNG, GIF and other images: nothing beyond the path.
class ImageMetadataItem : public MetadataItem {
public:
    explicit ImageMetadataItem(uint32_t kind) : MetadataItem(kind) {}
    bool Write(QZValueWriter* writer) const override;
    bool Read(QZValueReader* reader) override;
};

class VideoMetadataItem : public MetadataItem {
public:
    VideoMetadataItem() : MetadataItem(kMetadataKindVideo) {}
    bool Write(QZValueWriter* writer) const override;
    bool Read(QZValueReader* reader) override;

    QZStringA make, model, encoder, location;
};

// The item of a whole record (version, seed, scrambled entry); assetFormat stands for the kind
// of an entry of form 1 to 3. Null when it does not decode.
QZRefPtr<MetadataItem> DecodeMetadataRecord(const void* bytes, int32_t size, uint32_t assetFormat);
// The item of an unscrambled entry, or null; the read must not pass the entry's end.
QZRefPtr<MetadataItem> ReadMetadataEntry(uint32_t assetFormat, QZValueReader* reader);
