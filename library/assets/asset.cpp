#include "library/assets/asset.h"

#include <xxhash.h>

#include <cstring>

#include "foundation/convert.h"
#include "imaging/exif_tree.h"
#include "library/assets/asset_list.h"
#include "library/limits.h"
#include "library/sources/source.h"

namespace {
// IFD0's ImageDescription, one of the camera texts.
constexpr uint16_t kExifTagImageDescription = 270;
}  // namespace

Asset::Asset(AssetList* list) : m_list(list) {}

Asset::~Asset() { Asset::Detach(); }

void Asset::Detach() {
    m_list.Reset();
    m_key = QZUuid();
}

bool Asset::Scan(void*) { return true; }

bool Asset::CopyFrom(const Asset& other) {
    m_fileFormat = other.m_fileFormat;
    m_nativeFormat = other.m_nativeFormat;
    m_state = other.m_state;
    m_cameraHash = other.m_cameraHash;
    // An equal path keeps its own buffer: the other's may belong to a list about to go whole.
    if (!(m_path == other.m_path)) m_path = other.m_path;
    m_width = other.m_width;
    m_height = other.m_height;
    m_fullWidth = other.m_fullWidth;
    m_fullHeight = other.m_fullHeight;
    m_cropLeft = other.m_cropLeft;
    m_cropBottom = other.m_cropBottom;
    m_duration = other.m_duration;
    m_fileOrientation = other.m_fileOrientation;
    m_orientation = other.m_orientation;
    m_captureDate = other.m_captureDate;
    m_utcOffset = other.m_utcOffset;
    m_dateAdded = other.m_dateAdded;
    m_longitude = other.m_longitude;
    m_latitude = other.m_latitude;
    m_fileSize = other.m_fileSize;
    m_id = other.m_id;
    m_hdrRecordId = other.m_hdrRecordId;
    m_filled |= kAssetFilled;
    return false;
}

bool Asset::NeedsRescan(LibraryHost*) { return false; }

void Asset::WriteListEntry(QZValueWriter* writer) {
    WriteRecord(writer, false);
    writer->WriteUInt32(m_hdrRecordId);
    WriteExtra(writer);
}

bool Asset::ReadListEntry(QZValueReader* reader) {
    if (!ReadRecord(reader)) return false;
    m_hdrRecordId = reader->ReadUInt32();
    if (!ReadExtra(reader) || reader->HasError()) return false;
    m_filled |= kAssetFilled;
    return true;
}

bool Asset::Prepare(void* context, uint32_t dateAdded) {
    bool ok = Scan(context);
    // A read that works again clears what an earlier failure left.
    if (ok)
        m_state &= ~uint32_t(kAssetStateScanFailed);
    else
        m_state |= kAssetStateScanFailed;
    if (dateAdded != 0) m_dateAdded = dateAdded;
    m_filled |= kAssetFilled;
    return ok;
}

void Asset::SetList(AssetList* list) { m_list = list; }

PhotoSource* Asset::GetSource() const { return m_list ? m_list->GetSource() : nullptr; }

uint32_t Asset::GetSourceKind() const {
    PhotoSource* source = GetSource();
    return source ? source->GetType() : 0;
}

QZRefPtr<QZBlock> Asset::ReadFileBlock() {
    int64_t size = -1;
    QZRefPtr<QZStream> stream = OpenStream(&size);
    if (!stream) return nullptr;
    QZRefPtr<QZBlock> block;
    if (size >= 1 && size <= kAssetMaxFileBlockBytes && QZBlock::CreateRef(block, int32_t(size)) &&
        !stream->ReadExact(block->Data(), block->Size()))
        block.Reset();
    stream->Close();
    return block;
}

bool Asset::ReadWholeFile(QZByteBuffer* out) {
    out->Free();
    int64_t size = -1;
    QZRefPtr<QZStream> stream = OpenStream(&size);
    if (!stream) return false;
    bool ok = size >= 1 && size <= kAssetMaxFileBlockBytes && size <= kQZMaxByteBufferSize &&
              out->SetSize(int32_t(size)) && stream->ReadExact(out->GetData(), out->GetSize());
    stream->Close();
    if (!ok) out->Free();
    return ok;
}

void Asset::SetCameraHash(const QZExifTree* tree) {
    if (!tree) {
        m_cameraHash = 0;
        return;
    }
    static constexpr uint16_t kTags[] = {kQZExifTagMake, kQZExifTagModel, kQZExifTagSoftware, kExifTagImageDescription};
    QZValueWriter writer;
    writer.WriteUInt8(1);
    for (uint16_t tag : kTags) {
        QZExifEntry entry;
        QZStringA text;
        if (!tree->FindTag(tag, &entry) || !entry.GetText(&text)) text = QZStringA();
        writer.WriteString(text);
    }
    m_cameraHash = writer.GetError() ? 0 : uint16_t(XXH32(writer.GetData(), size_t(writer.GetSize()), 0));
}

void Asset::GetScreenshotTestSize(int32_t* width, int32_t* height) const {
    if (m_fullWidth != 0) {
        *width = m_fullWidth;
        *height = m_fullHeight;
    } else {
        *width = m_width;
        *height = m_height;
    }
}

bool Asset::IsScreenshot() const {
    if (m_nativeFormat != kAssetFormatPng) return false;
    int32_t width = 0;
    int32_t height = 0;
    GetScreenshotTestSize(&width, &height);
    return IsScreenshotSize(width, height);
}

uint32_t GetSecondsSince2000() {
    int64_t base = QZDateTime::DaysToTicks(2000, 1, 1);
    int64_t now = int64_t(QZDateTime::GetUtcNow().GetTicks());
    return now > base ? uint32_t((now - base) / QZDateTime::kTicksPerSecond) : 0;
}

int32_t ChooseDuplicateKeeper(const Asset* a, const Asset* b) {
    int32_t r = int32_t(b->GetSourceKind()) - int32_t(a->GetSourceKind());
    if (r != 0) return r;
    if (a->GetWidth() != b->GetWidth()) return a->GetWidth() > b->GetWidth() ? 1 : -1;
    const AssetId& ia = a->GetId();
    const AssetId& ib = b->GetId();
    if (ia.HasFileSize() && ib.HasFileSize() && ia.GetFileSize() != ib.GetFileSize())
        return ia.GetFileSize() < ib.GetFileSize() ? -1 : 1;
    if (ia.HasNameHash() && ib.HasNameHash() && ia.GetNameHash() != ib.GetNameHash())
        return ia.GetNameHash() < ib.GetNameHash() ? -1 : 1;
    return 0;
}

namespace {

// The value after the first occurrence of name: '="' and the text up to the next '"', or '>' and
// the text up to the next '<'.
bool FindXmpValue(const char* text, int32_t length, const char* name, int32_t* out) {
    const char* end = text + length;
    size_t nameLength = std::strlen(name);
    const char* at = nullptr;
    for (const char* p = text; p + nameLength <= end; ++p) {
        if (std::memcmp(p, name, nameLength) == 0) {
            at = p + nameLength;
            break;
        }
    }
    if (!at) return false;
    char close;
    if (end - at >= 2 && at[0] == '=' && at[1] == '"') {
        at += 2;
        close = '"';
    } else if (at < end && at[0] == '>') {
        at += 1;
        close = '<';
    } else {
        return false;
    }
    const char* stop = at;
    while (stop < end && *stop != close) ++stop;
    if (stop == end) return false;
    int32_t n = int32_t(stop - at);
    if (n < 1 || n > kXmpCropValueMaxChars) return false;
    char digits[kXmpCropValueMaxChars + 1];
    std::memcpy(digits, at, size_t(n));
    digits[n] = 0;
    return QZParseInt32(digits, out) == n;
}

}  // namespace

bool ReadXmpCrop(const QZStringA& packet, int32_t out[4]) {
    static constexpr char kNamespace[] = "http://ns.apple.com/adjustment-settings/1.0/";
    static constexpr const char* kNames[4] = {"aas:AffineX", "aas:AffineY", "aas:CropW", "aas:CropH"};
    const char* text = packet.GetText();
    int32_t length = packet.GetLength();
    bool hasNamespace = false;
    const int32_t nsLength = int32_t(sizeof(kNamespace) - 1);
    for (int32_t i = 0; i + nsLength <= length && !hasNamespace; ++i)
        hasNamespace = std::memcmp(text + i, kNamespace, size_t(nsLength)) == 0;
    if (!hasNamespace) return false;
    int32_t values[4];
    for (int i = 0; i < 4; ++i)
        if (!FindXmpValue(text, length, kNames[i], &values[i])) return false;
    // Negating the smallest int32 has no value; such a packet holds no usable crop.
    if (values[0] == INT32_MIN || values[1] == INT32_MIN) return false;
    out[0] = -values[0];
    out[1] = -values[1];
    out[2] = values[2];
    out[3] = values[3];
    return true;
}
