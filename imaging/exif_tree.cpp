/*
 * Turns a TIFF/EXIF block into a tree of directory nodes, answers tag lookups on that tree, and
 * stores or restores it in a compact form. QZTiffReader::Parse checks the header, then
 * ReadDirectory walks IFD0. It follows pointer entries to child directories and IFD0's next link
 * to IFD1, and copies each kept entry in through AddEntry. Each node packs its entries into
 * m_entries, and m_tags maps each tag to its entry's byte offset; AddEntry, EraseEntryData and
 * IndexEntries keep that map in step with the bytes. Write and Read mirror each other recursively,
 * with depth and node counts capped.
 */
#include "imaging/exif_tree.h"

#include <cstring>

#include "foundation/value_codec.h"
#include "imaging/limits.h"

namespace {

// Parse rejects blocks shorter than this header: two byte-order bytes, the magic number, then the
// 32-bit offset of IFD0.
constexpr int32_t kTiffHeaderSize = 8;
constexpr uint16_t kTiffMagic = 42;
// Entry count (u16) and next-directory offset (u32) around the 12-byte entries.
constexpr int64_t kDirectoryFrameSize = 6;
// In the file, each entry holds tag u16, type u16, count u32 and value-or-offset u32, which
// ReadDirectory reads at at, at+2, at+4 and at+8.
constexpr int64_t kDirectoryEntrySize = 12;
// Values of at most this many bytes stand in the entry's value-or-offset field.
constexpr int64_t kInlineValueSize = 4;
// Tag (u16) and type (u8) in front of an entry's count.
constexpr int32_t kEntryHeadSize = 3;

// "YYYY:MM:DD HH:MM:SS".
constexpr int32_t kExifDateLength = 19;
constexpr int kMaxMinuteOrSecond = 59;
constexpr int kHoursPerDay = 24;
constexpr double kMaxLatitude = 90.0;
constexpr double kMaxLongitude = 180.0;
// A coordinate is three RATIONALs (degrees, minutes, seconds). Its reference is one letter plus a
// NUL, hence a count of 2.
constexpr uint32_t kGpsCoordinateCount = 3;
constexpr uint32_t kGpsReferenceCount = 2;
constexpr double kMinutesPerDegree = 60.0;
constexpr double kSecondsPerDegree = 3600.0;

// Bytes are assembled in the block's order: 0x2A 0x00 reads as 42 little-endian but as 0x2A00
// big-endian.
uint16_t Load16(const uint8_t* p, bool bigEndian) {
    return bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[0] | p[1] << 8);
}
uint32_t Load32(const uint8_t* p, bool bigEndian) {
    return bigEndian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                     : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Two digits, or a space and a digit; -1 otherwise.
int ParseTwoDigits(const char* p) {
    // p[1] must be a digit and p[0] a digit or a space: "07" and " 7" both give 7, while "7 "
    // gives -1.
    if (!IsDigit(p[1]) || !(IsDigit(p[0]) || p[0] == ' ')) return -1;
    return (p[0] == ' ' ? 0 : (p[0] - '0') * 10) + (p[1] - '0');
}

}  // namespace

int32_t QZTiffTypeSize(uint32_t type) {
    // Indexed by TIFF type, with slot 0 unused. RATIONAL and SRATIONAL take 8 bytes (two 32-bit
    // halves). Type 13 or more gives 0, which every caller treats as an unusable type.
    static constexpr int8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < sizeof(kSizes) ? kSizes[type] : 0;
}

// ---- QZExifEntry ----

uint32_t QZExifEntry::GetCount() const {
    uint32_t count = 0;
    // The count is a varint right after the 3-byte head, so its length varies; GetData decodes it
    // again only to learn where the value bytes begin.
    QZDecodeVarUInt32(m_entry + kEntryHeadSize, &count);
    return count;
}

const uint8_t* QZExifEntry::GetData() const {
    uint32_t count = 0;
    return QZDecodeVarUInt32(m_entry + kEntryHeadSize, &count);
}

bool QZExifEntry::GetInteger(const uint8_t* value, uint32_t* out) const {
    *out = 0;
    switch (GetType()) {
    case kQZTiffByte: *out = value[0]; return true;
    // Signed types are sign-extended to 32 bits and then returned as unsigned: SBYTE 0xFF becomes
    // 0xFFFFFFFF.
    case kQZTiffSByte: *out = uint32_t(int32_t(int8_t(value[0]))); return true;
    case kQZTiffShort: *out = Load16(value, m_bigEndian); return true;
    case kQZTiffSShort: *out = uint32_t(int32_t(int16_t(Load16(value, m_bigEndian)))); return true;
    case kQZTiffLong:
    case kQZTiffSLong: *out = Load32(value, m_bigEndian); return true;
    default: return false;
    }
}

bool QZExifEntry::GetInteger(int32_t index, uint32_t* out) const {
    *out = 0;
    if (index < 0 || uint32_t(index) >= GetCount()) return false;
    // The value's address is index times the type size: SHORT index 2 starts 4 bytes past GetData.
    return GetInteger(GetData() + int64_t(index) * QZTiffTypeSize(GetType()), out);
}

bool QZExifEntry::GetText(QZStringA* out) const {
    *out = QZStringA();
    if (GetType() != kQZTiffAscii) return false;
    const char* text = reinterpret_cast<const char*>(GetData());
    // ASCII counts usually include the trailing NUL. Text is cut at the first NUL within the
    // count, so "Canon" plus a NUL (count 6) gives 5 characters.
    const void* nul = std::memchr(text, 0, GetCount());
    int32_t n = nul ? int32_t(static_cast<const char*>(nul) - text) : int32_t(GetCount());
    return out->Assign(text, n);
}

bool QZExifEntry::GetDateTime(QZDateTime* out) const {
    *out = QZDateTime();
    if (GetType() != kQZTiffAscii) return false;
    const char* t = reinterpret_cast<const char*>(GetData());
    const void* nul = std::memchr(t, 0, GetCount());
    int64_t length = nul ? static_cast<const char*>(nul) - t : int64_t(GetCount());
    // Exactly 19 characters must come before any NUL, so a trailing subsecond part or a missing
    // time fails here.
    if (length != kExifDateLength) return false;
    if (t[4] != ':' || t[7] != ':' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
    for (int i = 0; i < 4; ++i) {
        if (!IsDigit(t[i])) return false;
    }
    int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    int month = ParseTwoDigits(t + 5), day = ParseTwoDigits(t + 8);
    int hour = ParseTwoDigits(t + 11), minute = ParseTwoDigits(t + 14), second = ParseTwoDigits(t + 17);
    if (month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return false;
    // An all-zero year, month and day is refused before DaysToTicks sees it; a negative result
    // from DaysToTicks is refused too.
    if (year == 0 && month == 0 && day == 0) return false;
    int64_t dayTicks = QZDateTime::DaysToTicks(year, month, day);
    if (dayTicks < 0) return false;
    // Cameras with a broken clock write out-of-range times; keep the day and clamp the rest.
    hour %= kHoursPerDay;
    if (minute > kMaxMinuteOrSecond) minute = kMaxMinuteOrSecond;
    if (second > kMaxMinuteOrSecond) second = kMaxMinuteOrSecond;
    int64_t ticks = dayTicks + hour * QZDateTime::kTicksPerHour + minute * QZDateTime::kTicksPerMinute +
                    second * QZDateTime::kTicksPerSecond;
    *out = QZDateTime::FromTicks(uint64_t(ticks), QZDateTime::kUnspecified);
    return true;
}

// ---- QZExifTree ----

const uint8_t* QZExifTree::FindEntry(uint32_t ifdTag, uint16_t tag) const {
    // Walks this node and its next chain. Where the IFD tag matches, the node's own map is
    // checked. Only children carrying the wanted IFD tag are descended into, so a directory of
    // that tag nested below a child of another tag is not reached.
    for (const QZExifTree* node = this; node; node = node->m_next.Get()) {
        if (node->m_ifdTag == ifdTag) {
            int32_t offset = 0;
            if (node->m_tags.Lookup(tag, offset)) return node->m_entries.GetData() + offset;
        }
        for (int32_t i = 0; i < node->m_children.Count(); ++i) {
            const QZExifTree* child = node->m_children[i].Get();
            if (child->m_ifdTag != ifdTag) continue;
            if (const uint8_t* found = child->FindEntry(ifdTag, tag)) return found;
        }
    }
    return nullptr;
}

bool QZExifTree::GetEntry(uint32_t ifdTag, uint16_t tag, QZExifEntry* out) const {
    const uint8_t* entry = FindEntry(ifdTag, tag);
    *out = QZExifEntry(entry, m_bigEndian);
    return entry != nullptr;
}

bool QZExifTree::FindTag(uint16_t tag, QZExifEntry* out) const {
    int32_t offset = 0;
    if (!m_tags.Lookup(tag, offset)) {
        *out = QZExifEntry();
        return false;
    }
    *out = QZExifEntry(m_entries.GetData() + offset, m_bigEndian);
    return true;
}

bool QZExifTree::RemoveTag(uint16_t tag) {
    int32_t offset = 0;
    if (!m_tags.Lookup(tag, offset)) return false;
    EraseEntryData(tag, offset);
    return true;
}

int32_t QZExifTree::AddEntry(uint16_t tag, uint8_t type, uint32_t count, const void* value) {
    // Computed in 64 bits, so count 2^32-1 times 8 cannot overflow. An unknown type gives size 0,
    // which is refused unless the count is also 0.
    int64_t size = int64_t(QZTiffTypeSize(type)) * count;
    if (size == 0 && count != 0) return -1;
    int64_t total = kEntryHeadSize + QZVarIntSize(count) + size;
    // The limit is checked before the old entry of this tag is erased, so a refused add leaves
    // that entry in place.
    if (int64_t(m_entries.GetSize()) + total > kQZMaxByteBufferSize) return -1;
    int32_t existing = 0;
    // Erasing first shifts later bytes down, so the new entry's offset must be read afterwards, at
    // the new end.
    if (m_tags.Lookup(tag, existing)) EraseEntryData(tag, existing);
    int32_t offset = m_entries.GetSize();
    uint8_t* p = m_entries.Extend(int32_t(total));
    if (!p) return -1;
    // The tag is always written little-endian, whatever the value byte order, matching GetTag and
    // IndexEntries.
    p[0] = uint8_t(tag);
    p[1] = uint8_t(tag >> 8);
    p[2] = type;
    p += kEntryHeadSize;
    p += QZWriteVarUInt(p, count);
    if (size > 0) std::memcpy(p, value, size_t(size));
    // If the map cannot take the tag, the bytes are cut back to offset so that no unmapped entry
    // stays behind. The earlier entry of the tag is already gone by then.
    if (!m_tags.Set(tag, offset)) {
        m_entries.Resize(offset);
        return -1;
    }
    // Returns the value size: 3 SHORTs give 6.
    return int32_t(size);
}

void QZExifTree::EraseEntryData(uint16_t tag, int32_t offset) {
    if (offset < 0 || offset >= m_entries.GetSize()) return;
    QZExifEntry entry(m_entries.GetData() + offset, m_bigEndian);
    // The entry ends after its head, its varint and its values: 3 SHORTs with a one-byte varint
    // span 3 + 1 + 6 = 10 bytes, which become removed.
    int64_t end = (entry.GetData() - m_entries.GetData()) + int64_t(QZTiffTypeSize(entry.GetType())) * entry.GetCount();
    int32_t removed = int32_t(end - offset);
    uint8_t* base = m_entries.GetData();
    std::memmove(base + offset, base + end, size_t(m_entries.GetSize() - end));
    m_entries.Resize(m_entries.GetSize() - removed);
    m_tags.Remove(tag);
    // Entries after the erased one slid down by removed bytes, so their stored offsets shrink by
    // the same amount; earlier entries keep their offsets.
    m_tags.ForEach([&](TagMap::Node* node) {
        if (node->value > offset) node->value -= removed;
    });
}

bool QZExifTree::GetGpsPosition(double* latitude, double* longitude) const {
    *latitude = *longitude = 0;
    // Each rational is an unsigned numerator and denominator, and a zero denominator counts as 0.
    // For example, 51/1, 30/1 and 36/1 give 51 + 0.5 + 0.01 = 51.51 degrees.
    auto degrees = [this](uint16_t tag, uint16_t refTag, double max, char negative, double* out) {
        QZExifEntry value, ref;
        if (!GetEntry(kQZExifIfdGps, tag, &value) || value.GetType() != kQZTiffRational ||
            value.GetCount() != kGpsCoordinateCount)
            return false;
        double parts[kGpsCoordinateCount];
        const uint8_t* p = value.GetData();
        for (uint32_t i = 0; i < kGpsCoordinateCount; ++i, p += 8) {
            uint32_t numerator = Load32(p, m_bigEndian), denominator = Load32(p + 4, m_bigEndian);
            parts[i] = denominator == 0 ? 0.0 : double(numerator) / double(denominator);
        }
        double result = parts[0] + parts[1] / kMinutesPerDegree + parts[2] / kSecondsPerDegree;
        if (result > max) return false;
        if (!GetEntry(kQZExifIfdGps, refTag, &ref) || ref.GetType() != kQZTiffAscii ||
            ref.GetCount() != kGpsReferenceCount)
            return false;
        *out = ref.GetData()[0] == uint8_t(negative) ? -result : result;
        return true;
    };
    double lat = 0, lon = 0;
    // The outputs are written only after both axes succeed, so a failure on either leaves both at
    // 0.
    if (!degrees(kQZGpsTagLatitude, kQZGpsTagLatitudeRef, kMaxLatitude, 'S', &lat) ||
        !degrees(kQZGpsTagLongitude, kQZGpsTagLongitudeRef, kMaxLongitude, 'W', &lon))
        return false;
    *latitude = lat;
    *longitude = lon;
    return true;
}

// ---- Stored form ----

struct QZExifTree::ReadBudget {
    // One budget is shared by the whole Read recursion, so it caps the total number of nodes
    // across all branches, not only the depth.
    int32_t nodesLeft = kQZMaxExifDirectories;
};

// Checks the entry bytes as it walks: the varint count must decode before end, the type must be
// known, and the 64-bit value size must fit the remaining bytes. Any miss fails the whole node.
bool QZExifTree::IndexEntries() {
    m_tags.Clear();
    const uint8_t* p = m_entries.GetData();
    const uint8_t* end = p + m_entries.GetSize();
    while (p < end) {
        if (end - p < kEntryHeadSize) return false;
        uint16_t tag = uint16_t(p[0] | p[1] << 8);
        int32_t typeSize = QZTiffTypeSize(p[2]);
        uint32_t count = 0;
        const uint8_t* data = QZDecodeVarUIntBounded(p + kEntryHeadSize, end, &count);
        if (!data || typeSize == 0) return false;
        int64_t size = int64_t(typeSize) * count;
        if (size > end - data) return false;
        if (!m_tags.Set(tag, int32_t(p - m_entries.GetData()))) return false;
        p = data + size;
    }
    return true;
}

bool QZExifTree::WriteNode(QZValueWriter* writer, int32_t depth) const {
    // Uses the same depth limit that ReadNode applies, and a next directory counts one level
    // deeper, as it does when read.
    if (depth > kQZMaxExifDepth) return false;
    writer->WriteUInt16(uint16_t(m_ifdTag));
    writer->WriteUInt8(m_bigEndian ? 1 : 0);
    writer->WriteVarInt(uint32_t(m_entries.GetSize()));
    writer->WriteBytes(m_entries.GetData(), m_entries.GetSize());
    writer->WriteVarInt(uint32_t(m_children.Count()));
    for (int32_t i = 0; i < m_children.Count(); ++i) {
        if (!m_children[i]->WriteNode(writer, depth + 1)) return false;
    }
    writer->WriteUInt8(m_next ? 1 : 0);
    if (m_next && !m_next->WriteNode(writer, depth + 1)) return false;
    // Writer failures are not checked per call; the accumulated error is tested once here.
    return writer->GetError() == 0;
}

bool QZExifTree::Write(QZValueWriter* writer) const { return WriteNode(writer, 0); }

QZRefPtr<QZExifTree> QZExifTree::ReadNode(QZValueReader* reader, int32_t depth, ReadBudget* budget) {
    // The budget is spent even by a node that fails further on.
    if (depth > kQZMaxExifDepth || budget->nodesLeft-- <= 0) return nullptr;
    uint16_t ifdTag = reader->ReadUInt16();
    bool bigEndian = reader->ReadUInt8() != 0;
    uint32_t length = reader->ReadVarInt();
    // A directory whose last entry was removed is stored with no entry bytes; it is read back
    // as an empty directory rather than losing the whole stored tree.
    if (reader->HasError() || length > uint32_t(reader->GetSize())) return nullptr;
    QZRefPtr<QZExifTree> node(new QZExifTree(ifdTag, bigEndian));
    if (length > 0) {
        const uint8_t* bytes = reader->TakeBytes(int32_t(length));
        if (!bytes) return nullptr;
        // The entries are indexed at once. A block whose entries do not fit fails the whole read
        // rather than yielding a node with a broken map.
        if (!node->m_entries.SetData(bytes, int32_t(length)) || !node->IndexEntries()) return nullptr;
    }
    uint32_t children = reader->ReadVarInt();
    // Bounding the child count by the reader's size refuses absurd counts before any recursion
    // starts.
    if (reader->HasError() || children > uint32_t(reader->GetSize())) return nullptr;
    for (uint32_t i = 0; i < children; ++i) {
        QZRefPtr<QZExifTree> child = ReadNode(reader, depth + 1, budget);
        if (!child || !node->AddChild(child.Get())) return nullptr;
    }
    if (reader->ReadUInt8() != 0) {
        node->m_next = ReadNode(reader, depth + 1, budget);
        if (!node->m_next) return nullptr;
    }
    if (reader->HasError()) return nullptr;
    return node;
}

QZRefPtr<QZExifTree> QZExifTree::Read(QZValueReader* reader) {
    ReadBudget budget;
    return ReadNode(reader, 0, &budget);
}

bool QZExifTree::WriteOptional(const QZExifTree* tree, QZValueWriter* writer) {
    if (!tree) return writer->WriteUInt8(0);
    return writer->WriteUInt8(1) && tree->Write(writer);
}

QZRefPtr<QZExifTree> QZExifTree::ReadOptional(QZValueReader* reader) {
    // Any presence byte other than 1 means no tree follows.
    if (reader->ReadUInt8() != 1) return nullptr;
    return Read(reader);
}

// ---- QZTiffReader ----

uint16_t QZTiffReader::Get16(uint32_t at) const { return Load16(m_block + at, m_bigEndian); }
uint32_t QZTiffReader::Get32(uint32_t at) const { return Load32(m_block + at, m_bigEndian); }

QZRefPtr<QZExifTree> QZTiffReader::Parse() {
    if (!m_block || m_size < kTiffHeaderSize) return nullptr;
    if (m_block[0] == 'M' && m_block[1] == 'M') {
        m_bigEndian = true;
    } else if (m_block[0] == 'I' && m_block[1] == 'I') {
        m_bigEndian = false;
    } else {
        return nullptr;
    }
    if (Get16(2) != kTiffMagic) return nullptr;
    uint32_t first = Get32(4);
    // The first directory cannot lie inside the 8-byte header.
    if (first < uint32_t(kTiffHeaderSize)) return nullptr;
    // m_visited is cleared so that each Parse starts fresh. ReadDirectory uses it to refuse an
    // offset seen before, which stops pointer loops.
    m_visited.SetSize(0);
    return ReadDirectory(kQZExifIfd0, first, 0);
}

QZRefPtr<QZExifTree> QZTiffReader::ReadDirectory(uint32_t ifdTag, uint32_t offset, int32_t depth) {
    if (depth > kQZMaxExifDepth || m_visited.Count() >= kQZMaxExifDirectories) return nullptr;
    if (int64_t(offset) + kDirectoryFrameSize > m_size) return nullptr;
    for (int32_t i = 0; i < m_visited.Count(); ++i) {
        if (m_visited[i] == offset) return nullptr;
    }
    if (!m_visited.Add(offset)) return nullptr;
    uint32_t count = Get16(offset);
    if (count == 0 || int64_t(offset) + kDirectoryFrameSize + kDirectoryEntrySize * count > m_size) return nullptr;

    QZRefPtr<QZExifTree> node(new QZExifTree(ifdTag, m_bigEndian));
    const bool topLevel = ifdTag == kQZExifIfd0 || ifdTag == kQZExifIfd1;
    for (uint32_t i = 0; i < count; ++i) {
        // Entries begin 2 bytes past offset, after the count.
        uint32_t at = offset + 2 + uint32_t(kDirectoryEntrySize) * i;
        uint16_t tag = Get16(at);
        uint16_t type = Get16(at + 2);
        uint32_t valueCount = Get32(at + 4);
        uint32_t field = Get32(at + 8);
        if (ifdTag == kQZExifIfdExif && ((tag == kQZExifTagUserComment && m_skipUserComment) ||
                                         (tag == kQZExifTagPrintImageMatching && m_skipPrintImageMatching)))
            continue;
        if ((ifdTag == kQZExifIfd0 || ifdTag == kQZExifIfdExif) && tag == kQZExifTagPadding) continue;
        int64_t size = int64_t(QZTiffTypeSize(type)) * valueCount;
        if (QZTiffTypeSize(type) == 0 || size > m_size) continue;
        const uint8_t* value = m_block + at + 8;
        // Values of up to 4 bytes sit inline in the field; larger ones are at the offset the field
        // gives, which must fit the block. For example, 2 SHORTs sit inline, while 3 SHORTs are
        // read at the offset.
        if (size > kInlineValueSize) {
            if (int64_t(field) + size > m_size) continue;
            value = m_block + field;
        }
        // For a pointer entry, field is the subdirectory's offset. The entry kept holds the
        // child's position in the children array as four little-endian bytes rather than that
        // offset, and it is added only when the child is.
        if (tag == kQZExifIfdExif || tag == kQZExifIfdGps || tag == kQZExifIfdInterop) {
            if (type != kQZTiffLong || valueCount != 1) continue;
            QZRefPtr<QZExifTree> child = ReadDirectory(tag, field, depth + 1);
            if (!child) continue;
            uint32_t position = uint32_t(node->GetChildren().Count());
            const uint8_t positionBytes[4] = {uint8_t(position), uint8_t(position >> 8), uint8_t(position >> 16),
                                              uint8_t(position >> 24)};
            if (!node->AddChild(child.Get())) continue;
            node->AddEntry(tag, kQZTiffLong, 1, positionBytes);
            continue;
        }
        // The thumbnail location in IFD0 or IFD1 is kept on the reader for GetThumbnail, not in
        // the tree.
        if (topLevel && (tag == kQZExifTagThumbnailOffset || tag == kQZExifTagThumbnailLength)) {
            if (type == kQZTiffLong && valueCount == 1)
                (tag == kQZExifTagThumbnailOffset ? m_thumbnailOffset : m_thumbnailLength) = field;
            continue;
        }
        node->AddEntry(tag, uint8_t(type), valueCount, value);
    }

    if (ifdTag == kQZExifIfd0) {
        // The next offset follows the last entry. Only IFD0 follows it, to IFD1, and IFD1's own
        // next link is not read.
        uint32_t next = Get32(offset + 2 + uint32_t(kDirectoryEntrySize) * count);
        if (next != 0) node->SetNext(ReadDirectory(kQZExifIfd1, next, depth + 1).Get());
    }
    // A directory with nothing kept cannot be stored (the stored form refuses an empty one), so
    // it is dropped here rather than losing the whole stored tree later.
    if (node->GetEntryBytes().IsEmpty()) return nullptr;
    return node;
}

bool QZTiffReader::GetThumbnail(QZByteBuffer* out) const {
    if (m_thumbnailOffset == 0 || m_thumbnailLength == 0) return false;
    // The offset and length must be nonzero, the length within the cap, and offset plus length,
    // summed in 64 bits, must lie inside the block.
    if (int64_t(m_thumbnailOffset) >= m_size || m_thumbnailLength > uint32_t(kQZMaxExifThumbnailBytes) ||
        int64_t(m_thumbnailOffset) + m_thumbnailLength > m_size)
        return false;
    return out->SetData(m_block + m_thumbnailOffset, int32_t(m_thumbnailLength));
}
