/*
 * Encodes and decodes the metadata records laid out in the header. Encode writes the unscrambled
 * version and a random seed, then WriteEntry adds the common fields and calls the item's virtual
 * Write for its kind part. The entry bytes are then scrambled in place under the key that
 * DeriveThumbKey makes from the seed. DecodeMetadataRecord reverses this: it reads the seed,
 * unscrambles a copy of the entry and passes it to ReadMetadataEntry, which picks the item class
 * from the kind and calls its virtual Read.
 */
#include "library/store/metadata_item.h"

#include <cstring>

#include "foundation/random.h"
#include "foundation/scrambler.h"
#include "foundation/value_block.h"
#include "library/limits.h"
#include "library/store/thumb_store.h"

namespace {

constexpr uint8_t kFlagPath = 1;
constexpr uint8_t kImagePartVersion = 1;
constexpr uint8_t kVideoPartVersion = 1;
constexpr int32_t kTreeDeflateLevel = 9;

// A path counts only when it is non-empty and its first character is not NUL; otherwise the flag
// stays clear and no string is written.
bool HasPath(const QZStringA& path) { return path.GetLength() > 0 && path.GetText()[0] != 0; }

}  // namespace

// ---- MetadataItem ----

bool MetadataItem::WriteEntry(QZValueWriter* writer) const {
    if (writer->GetError() != 0) return false;
    const bool path = HasPath(m_path);
    // Form 4 is always written, so a kind byte always follows it.
    writer->WriteUInt8(kMetadataFormWithKind);
    writer->WriteUInt8(uint8_t(m_kind));
    writer->WriteUInt8(path ? kFlagPath : 0);
    if (path) writer->WriteString(m_path);
    return Write(writer) && writer->GetError() == 0;
}

bool MetadataItem::Encode(QZByteBuffer* out) const {
    QZValueWriter writer;
    // A fresh seed for each encoding means the same item gives different bytes on each call.
    const uint32_t seed = QZGetRandom32();
    writer.WriteUInt8(kMetadataRecordVersion);
    writer.WriteUInt32(seed);
    if (!WriteEntry(&writer) || !writer.DetachTo(out)) return false;
    uint8_t key[16];
    DeriveThumbKey(seed, key);
    // Scrambling starts after the 5-byte header, which stays readable so that the decoder can
    // recover the seed.
    uint8_t* entry = out->GetData() + kMetadataRecordHeader;
    QZScrambler::Scramble(entry, size_t(out->GetSize() - kMetadataRecordHeader), entry, key);
    return true;
}

// ---- Kind parts ----

bool JpegMetadataItem::Write(QZValueWriter* writer) const {
    writer->WriteUInt8(kPartVersion);
    writer->WriteVarInt(uint32_t(m_linkPayload.GetSize()));
    writer->WriteBytes(m_linkPayload.GetData(), m_linkPayload.GetSize());
    // Without a tree, a varint 0 ends the part, and Read takes that as no EXIF tree.
    if (!m_tree) return writer->WriteVarInt(0);
    QZValueWriter tree;
    QZByteBuffer stored, packed;
    // The stored form is bounded before it is packed, by the same limit Read applies to U.
    if (!QZExifTree::WriteOptional(m_tree.Get(), &tree) || !tree.DetachTo(&stored) ||
        uint32_t(stored.GetSize()) > kQZMaxMetadataTreeBytes ||
        !QZDeflate(stored.GetData(), stored.GetSize(), &packed, kTreeDeflateLevel, true))
        return false;
    writer->WriteVarInt(uint32_t(stored.GetSize()));
    writer->WriteVarInt(uint32_t(packed.GetSize()));
    return writer->WriteBytes(packed.GetData(), packed.GetSize());
}

bool JpegMetadataItem::Read(QZValueReader* reader) {
    uint8_t version = reader->ReadUInt8();
    // Versions 1 and 2 have no link payload; only version 3 reads one.
    if (version == 0 || version > kPartVersion) return false;
    if (version == kPartVersion) {
        uint32_t n = reader->ReadVarInt();
        // The length is checked against the remaining bytes before any bytes are taken or copied.
        if (reader->HasError() || n > uint32_t(reader->GetRemaining())) return false;
        const uint8_t* bytes = reader->TakeBytes(int32_t(n));
        if (n > 0 && (!bytes || !m_linkPayload.SetData(bytes, int32_t(n)))) return false;
    }
    uint32_t unpacked = reader->ReadVarInt();
    if (reader->HasError()) return false;
    if (unpacked == 0) return true;
    if (unpacked > kQZMaxMetadataTreeBytes) return false;
    uint32_t packed = reader->ReadVarInt();
    // A U above 0 promises packed bytes, so a P of 0 fails just as one beyond the remaining bytes
    // does.
    if (reader->HasError() || packed == 0 || packed > uint32_t(reader->GetRemaining())) return false;
    const uint8_t* bytes = reader->TakeBytes(int32_t(packed));
    QZByteBuffer stored;
    int32_t produced = 0;
    // The buffer is sized to the declared U, which caps what inflation may produce; produced can
    // be smaller, and the tree reader sees only those bytes.
    if (!bytes || !stored.SetSize(int32_t(unpacked)) ||
        !QZInflate(bytes, int32_t(packed), stored.GetData(), int32_t(unpacked), &produced, true))
        return false;
    QZValueReader tree(stored.GetData(), produced);
    m_tree = QZExifTree::ReadOptional(&tree);
    // U above 0 promised a tree, so a tree that reads as absent fails here.
    return m_tree != nullptr && !tree.HasError();
}

bool ImageMetadataItem::Write(QZValueWriter* writer) const { return writer->WriteUInt8(kImagePartVersion); }

bool ImageMetadataItem::Read(QZValueReader* reader) {
    uint8_t version = reader->ReadUInt8();
    // A newer part version fails rather than being misread.
    return version != 0 && version <= kImagePartVersion;
}

bool VideoMetadataItem::Write(QZValueWriter* writer) const {
    writer->WriteUInt8(kVideoPartVersion);
    // The four strings go out in the same fixed order that Read takes them back.
    for (const QZStringA* text : {&make, &model, &encoder, &location}) writer->WriteString(*text);
    return writer->GetError() == 0;
}

bool VideoMetadataItem::Read(QZValueReader* reader) {
    uint8_t version = reader->ReadUInt8();
    if (version == 0 || version > kVideoPartVersion) return false;
    for (QZStringA* text : {&make, &model, &encoder, &location}) *text = reader->ReadString();
    return !reader->HasError();
}

// ---- Decoding ----

QZRefPtr<MetadataItem> ReadMetadataEntry(uint32_t assetFormat, QZValueReader* reader) {
    if (reader->HasError() || reader->GetRemaining() < 1) return nullptr;
    uint8_t form = reader->ReadUInt8();
    // Forms 0 and above 4 are rejected.
    if (form == 0 || form > kMetadataFormWithKind) return nullptr;
    // Forms 1 to 3 carry no kind byte; form 2 over an asset of format 3 yields a GIF
    // ImageMetadataItem.
    uint32_t kind = form == kMetadataFormWithKind ? reader->ReadUInt8() : assetFormat;
    // An entry that ends right after the form or kind reads as having no flags instead of failing
    // here.
    uint8_t flags = reader->GetRemaining() > 0 ? reader->ReadUInt8() : 0;
    QZRefPtr<MetadataItem> item;
    switch (kind) {
        case kMetadataKindJpeg: item = new JpegMetadataItem(); break;
        case kMetadataKindPng:
        case kMetadataKindGif:
        case kMetadataKindOther: item = new ImageMetadataItem(kind); break;
        case kMetadataKindVideo: item = new VideoMetadataItem(); break;
        default: return nullptr;
    }
    // The path is read before the kind part, in the order WriteEntry writes them.
    if (flags & kFlagPath) item->SetPath(reader->ReadString());
    if (!item->Read(reader) || reader->HasError()) return nullptr;
    return item;
}

QZRefPtr<MetadataItem> DecodeMetadataRecord(const void* bytes, int32_t size, uint32_t assetFormat) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (!p || size < kMetadataRecordHeader || p[0] != kMetadataRecordVersion) return nullptr;
    // The seed is little-endian: bytes 01 00 00 00 give seed 1.
    const uint32_t seed = uint32_t(p[1]) | uint32_t(p[2]) << 8 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 24;
    QZByteBuffer entry;
    // A record of exactly 5 bytes leaves the entry empty, and ReadMetadataEntry then returns null
    // because nothing remains.
    if (size > kMetadataRecordHeader && !entry.SetData(p + kMetadataRecordHeader, size - kMetadataRecordHeader))
        return nullptr;
    uint8_t key[16];
    DeriveThumbKey(seed, key);
    // The copy is unscrambled in place, so the caller's bytes stay untouched.
    QZScrambler::Unscramble(entry.GetData(), size_t(entry.GetSize()), entry.GetData(), key);
    QZValueReader reader(entry);
    return ReadMetadataEntry(assetFormat, &reader);
}
