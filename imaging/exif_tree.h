// The EXIF tags of a photo as a tree of TIFF directories: IFD0 with the EXIF and GPS
// directories below it, then IFD1 (the thumbnail directory). Each directory keeps its entries
// as packed bytes in the file's own byte order with a tag map of offsets, so a tree costs one
// block per directory and every value reads back exactly as the camera wrote it. The tree is
// stored with the photo's records in a compact form of its own (Write / Read).
//
// The block handed to QZTiffReader comes from a file: every offset, count and size in it is
// checked in 64-bit arithmetic before use, every directory is read at most once, and the
// number and depth of directories are capped (imaging/limits.h).
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/byte_buffer.h"
#include "foundation/datetime.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"

class QZValueReader;
class QZValueWriter;

// TIFF 6.0 value types.
enum QZTiffType : uint8_t {
    kQZTiffByte = 1,
    kQZTiffAscii = 2,
    kQZTiffShort = 3,
    kQZTiffLong = 4,
    kQZTiffRational = 5,
    kQZTiffSByte = 6,
    kQZTiffUndefined = 7,
    kQZTiffSShort = 8,
    kQZTiffSLong = 9,
    kQZTiffSRational = 10,
    kQZTiffFloat = 11,
    kQZTiffDouble = 12,
};
// Bytes of one value of the type; 0 for a type outside 1 to 12.
int32_t QZTiffTypeSize(uint32_t type);

// Directory tags: the IFD tag of a node, and for the last three also the tag of the pointer
// entry that leads to the directory.
inline constexpr uint32_t kQZExifIfd0 = 0;
inline constexpr uint32_t kQZExifIfd1 = 65535;
inline constexpr uint32_t kQZExifIfdExif = 34665;
inline constexpr uint32_t kQZExifIfdGps = 34853;
inline constexpr uint32_t kQZExifIfdInterop = 40965;

// Tags the reader and the library treat specially.
inline constexpr uint16_t kQZExifTagMake = 271;
inline constexpr uint16_t kQZExifTagModel = 272;
inline constexpr uint16_t kQZExifTagOrientation = 274;
inline constexpr uint16_t kQZExifTagSoftware = 305;
inline constexpr uint16_t kQZExifTagDateTime = 306;
inline constexpr uint16_t kQZExifTagArtist = 315;
inline constexpr uint16_t kQZExifTagThumbnailOffset = 513;
inline constexpr uint16_t kQZExifTagThumbnailLength = 514;
inline constexpr uint16_t kQZExifTagDateTimeOriginal = 36867;
inline constexpr uint16_t kQZExifTagDateTimeDigitized = 36868;
inline constexpr uint16_t kQZExifTagUserComment = 37510;
inline constexpr uint16_t kQZExifTagSubSecTimeOriginal = 37521;
inline constexpr uint16_t kQZExifTagPrintImageMatching = 50341;
inline constexpr uint16_t kQZExifTagPadding = 59932;
inline constexpr uint16_t kQZGpsTagLatitudeRef = 1;
inline constexpr uint16_t kQZGpsTagLatitude = 2;
inline constexpr uint16_t kQZGpsTagLongitudeRef = 3;
inline constexpr uint16_t kQZGpsTagLongitude = 4;

// One entry inside a node's entry bytes: tag (u16 little-endian), type (u8), value count
// (varint), then the value bytes in the file's byte order. Valid while its node is unchanged.
class QZExifEntry {
public:
    QZExifEntry() = default;
    QZExifEntry(const uint8_t* entry, bool bigEndian) : m_entry(entry), m_bigEndian(bigEndian) {}

    bool IsValid() const { return m_entry != nullptr; }
    uint16_t GetTag() const { return uint16_t(m_entry[0] | m_entry[1] << 8); }
    uint8_t GetType() const { return m_entry[2]; }
    uint32_t GetCount() const;
    // The first value byte.
    const uint8_t* GetData() const;
    bool IsBigEndian() const { return m_bigEndian; }

    // The value at that address (one of this entry's values) as an integer: BYTE zero-extended,
    // SBYTE and SSHORT sign-extended, SHORT, LONG and SLONG as they are, in the entry's byte
    // order. False for the other types.
    bool GetInteger(const uint8_t* value, uint32_t* out) const;
    // The same for the value at that index; false past the count.
    bool GetInteger(int32_t index, uint32_t* out) const;
    // "YYYY:MM:DD HH:MM:SS" as a date of unspecified kind.
    bool GetDateTime(QZDateTime* out) const;
    // An ASCII value up to its first NUL within the count.
    bool GetText(QZStringA* out) const;

private:
    const uint8_t* m_entry = nullptr;
    bool m_bigEndian = false;
};

class QZExifTree : public QZMTRefClass {
public:
    using TagMap = QZHashMap<uint16_t, int32_t>;

    QZExifTree(uint32_t ifdTag, bool bigEndian) : m_ifdTag(ifdTag), m_bigEndian(bigEndian) {}
    ~QZExifTree() override = default;
    QZExifTree(const QZExifTree&) = delete;
    QZExifTree& operator=(const QZExifTree&) = delete;

    uint32_t GetIfdTag() const { return m_ifdTag; }
    bool IsBigEndian() const { return m_bigEndian; }
    const QZByteBuffer& GetEntryBytes() const { return m_entries; }
    int32_t GetEntryCount() const { return int32_t(m_tags.Count()); }
    const QZArray<QZRefPtr<QZExifTree>>& GetChildren() const { return m_children; }
    QZExifTree* GetNext() const { return m_next.Get(); }

    // The entry of the tag in every directory of that IFD tag: this node and its next
    // directories, and below each the children of the same IFD tag; null when there is none.
    const uint8_t* FindEntry(uint32_t ifdTag, uint16_t tag) const;
    bool GetEntry(uint32_t ifdTag, uint16_t tag, QZExifEntry* out) const;
    // The entry of the tag in this node alone (IFD0 when called on the tree).
    bool FindTag(uint16_t tag, QZExifEntry* out) const;
    // Removes the tag from this node; false when it is not there.
    bool RemoveTag(uint16_t tag);

    // Appends an entry (an earlier one of the same tag is removed first, so the last one wins);
    // the value's size in bytes, or -1 for a type outside 1 to 12, a size that does not fit or
    // no memory.
    int32_t AddEntry(uint16_t tag, uint8_t type, uint32_t count, const void* value);
    // Removes the entry at that offset and its tag; later entries move down.
    void EraseEntryData(uint16_t tag, int32_t offset);
    bool AddChild(QZExifTree* child) { return m_children.Add(QZRefPtr<QZExifTree>(child)); }
    void SetNext(QZExifTree* next) { m_next = next; }

    // Latitude and longitude in degrees, south and west negative; both 0 and false when the GPS
    // directory lacks one of the four entries or holds one of the wrong type or range.
    bool GetGpsPosition(double* latitude, double* longitude) const;

    // The stored form: IFD tag (u16), byte-order byte, varint length and the entry bytes,
    // varint child count and the children, then 1 and the next directory, or 0.
    bool Write(QZValueWriter* writer) const;
    static QZRefPtr<QZExifTree> Read(QZValueReader* reader);
    // A presence byte (1 when a tree follows), then the tree.
    static bool WriteOptional(const QZExifTree* tree, QZValueWriter* writer);
    static QZRefPtr<QZExifTree> ReadOptional(QZValueReader* reader);

private:
    struct ReadBudget;
    static QZRefPtr<QZExifTree> ReadNode(QZValueReader* reader, int32_t depth, ReadBudget* budget);
    // Rebuilds the tag map from the entry bytes; false when an entry does not fit them.
    bool IndexEntries();
    bool WriteNode(QZValueWriter* writer, int32_t depth) const;

    uint32_t m_ifdTag;
    bool m_bigEndian;
    QZByteBuffer m_entries;
    TagMap m_tags;
    QZArray<QZRefPtr<QZExifTree>> m_children;
    QZRefPtr<QZExifTree> m_next;
};

// Builds a tree from a TIFF block (the EXIF segment's bytes from its "II" or "MM").
class QZTiffReader : public QZMTRefClass {
public:
    // The block must outlive the reader.
    QZTiffReader(const uint8_t* block, int32_t size) : m_block(block), m_size(size < 0 ? 0 : size) {}
    ~QZTiffReader() override = default;

    // The IFD0 node, or null when the header or IFD0 is damaged.
    QZRefPtr<QZExifTree> Parse();
    // Copies the embedded thumbnail that Parse found; false when there is none or it does not
    // lie inside the block.
    bool GetThumbnail(QZByteBuffer* out) const;

    // Both set at construction: the EXIF directory's user comment and print image matching
    // data are left out.
    bool m_skipUserComment = true;
    bool m_skipPrintImageMatching = true;

private:
    QZRefPtr<QZExifTree> ReadDirectory(uint32_t ifdTag, uint32_t offset, int32_t depth);
    uint16_t Get16(uint32_t at) const;
    uint32_t Get32(uint32_t at) const;

    const uint8_t* m_block;
    int32_t m_size;
    bool m_bigEndian = false;
    uint32_t m_thumbnailOffset = 0;
    uint32_t m_thumbnailLength = 0;
    // Offsets of the directories read so far.
    QZTArray<uint32_t> m_visited;
};
