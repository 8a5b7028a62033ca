/*
 * Implements Asset, one photo or video of an owner list: it fills and copies its scanned fields,
 * reads its file, keeps its thumbnail and metadata item in the list's stores, and renders into a
 * RenderRequest. Render is the entry for a request: it answers the main picture, then adds the
 * stored thumbnail, the hdr bytes and an aspect crop as asked. Previews pass through
 * LoadPreviewSource, DecodePreviewBytes and CropToAsset. Store access copies m_list into a local
 * reference for the call and fails when there is no list.
 */
#include "library/assets/asset.h"

#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/convert.h"
#include "imaging/exif_tree.h"
#include "imaging/orientation.h"
#include "imaging/scale.h"
#include "library/assets/asset_render.h"
#include "library/limits.h"
#include "library/render_request.h"
#include "library/sources/source.h"
#include "library/store/dyn_data.h"
#include "library/store/metadata_store.h"

namespace {
// IFD0's ImageDescription, one of the camera texts.
constexpr uint16_t kExifTagImageDescription = 270;
}  // namespace

Asset::Asset(AssetOwner* list) : m_list(list) {}

// Named with its class, since a destructor reaches no subclass override anyway; the asset drops
// its list and its key becomes the default id.
Asset::~Asset() { Asset::Detach(); }

void Asset::Detach() {
    m_list.Reset();
    m_key = QZUuid();
}

bool Asset::Scan(void*) { return true; }

// Takes other's scanned fields but keeps this asset's own list and key, and any member not named
// below; it marks the asset filled and always answers false.
bool Asset::CopyFrom(const Asset& other) {
    m_fileFormat = other.m_fileFormat;
    m_nativeFormat = other.m_nativeFormat;
    m_state = other.m_state;
    m_unreadable = other.m_unreadable;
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

// Record, hdr record id, then extra data: ReadListEntry reads the same three parts in the same
// order, so a change here must be matched there.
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
    // Cleared before Scan, so an earlier unreadable mark lasts only if this scan sets it again.
    m_unreadable = false;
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

void Asset::SetList(AssetOwner* list) { m_list = list; }

PhotoSource* Asset::GetSource() const { return m_list ? m_list->GetSource() : nullptr; }

uint32_t Asset::GetSourceKind() const {
    PhotoSource* source = GetSource();
    return source ? source->GetType() : 0;
}

QZRefPtr<QZBlock> Asset::ReadFileBlock() {
    // A block is made only for a size of 1 to kAssetMaxFileBlockBytes. An empty, unknown or larger
    // file, a block that cannot be made, or a short read all give null, and an opened stream is
    // closed in every case.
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
    // Emptied first, so every false answer leaves out empty, also when no stream opens.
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
    // The hash covers a version byte and the four texts in this fixed order, with a missing tag or
    // one without text written as an empty string. Only the low 16 bits of XXH32 are kept, and a
    // writer error gives 0, as a null tree does.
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
    // A non-zero full size is the picture before the asset's crop (see CropToAsset), and then it
    // is the size matched against screens.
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
    // Ticks since 2000-01-01 are truncated to whole seconds; a clock before then gives 0.
    return now > base ? uint32_t((now - base) / QZDateTime::kTicksPerSecond) : 0;
}

int32_t ChooseDuplicateKeeper(const Asset* a, const Asset* b) {
    // Positive when a has the lower source kind, else when a is wider, else when a's B is larger,
    // else when a's D is larger; sizes and hashes count only when both ids carry them and they
    // differ. Zero when nothing separates the two.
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
    // Only the first occurrence is looked at: "aas:CropW" found inside "aas:CropWidth" fails on
    // the 'i' rather than searching further.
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
    // The value has 1 to kXmpCropValueMaxChars characters, copied with a terminating zero, and the
    // parse must report all n used: CropW="4032" gives 4032, and "40px" fails.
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
    // The namespace string must appear somewhere in the packet; without it the answer is false
    // even when the four names are present.
    for (int32_t i = 0; i + nsLength <= length && !hasNamespace; ++i)
        hasNamespace = std::memcmp(text + i, kNamespace, size_t(nsLength)) == 0;
    if (!hasNamespace) return false;
    int32_t values[4];
    for (int i = 0; i < 4; ++i)
        if (!FindXmpValue(text, length, kNames[i], &values[i])) return false;
    // Negating the smallest int32 has no value; such a packet holds no usable crop.
    if (values[0] == INT32_MIN || values[1] == INT32_MIN) return false;
    // The affine offsets are stored negated, so AffineX="-120" gives out[0] 120; out[2] and out[3]
    // are the crop's width and height as written.
    out[0] = -values[0];
    out[1] = -values[1];
    out[2] = values[2];
    out[3] = values[3];
    return true;
}

// ---- The asset's side of its list's stores ----

QZRefPtr<DynRecord> Asset::FindDynRecord() {
    // The local reference keeps the list alive for the call. No list or no dyn store gives null,
    // and only GetOrCreateDynRecord makes a record.
    QZRefPtr<AssetOwner> list = m_list;
    QZRefPtr<DynDataStore> store = list ? list->GetDynDataStore() : nullptr;
    return store ? store->Find(m_key) : nullptr;
}

QZRefPtr<DynRecord> Asset::GetOrCreateDynRecord() {
    QZRefPtr<AssetOwner> list = m_list;
    QZRefPtr<DynDataStore> store = list ? list->GetDynDataStore() : nullptr;
    return store ? store->GetOrCreate(m_key) : nullptr;
}

bool Asset::SetThumbnail(const QZByteBuffer& bytes, int32_t width, int32_t height, uint32_t orientation) {
    QZRefPtr<AssetOwner> list = m_list;
    if (!list || bytes.IsEmpty() || width <= 0 || height <= 0) return false;
    bool queued = false;
    // RouteThumbnail may take the thumbnail itself and answer with no store; the answer is then
    // whether it was queued.
    QZRefPtr<DynDataStore> store = list->RouteThumbnail(this, bytes, width, height, orientation, &queued);
    if (!store) return queued;
    ThumbStore* thumbs = store->GetThumbStore();
    QZRefPtr<DynRecord> record = store->GetOrCreate(m_key);
    if (!thumbs || !record) return false;
    const uint8_t* k = m_key.Bytes();
    // The blob id is the key's first four bytes read little-endian with the low bit set, so it is
    // never 0: key bytes 10 00 00 00 give 0x11. Put may change it, and 0 after Put counts as
    // failure.
    uint32_t id = (uint32_t(k[0]) | uint32_t(k[1]) << 8 | uint32_t(k[2]) << 16 | uint32_t(k[3]) << 24) | 1u;
    if (!thumbs->Put(&id, bytes.GetData(), bytes.GetSize()) || id == 0) return false;
    // The old reference is read before the new one is set, so its blob is removed only once the
    // record points at the new one; a failed set removes the new blob instead.
    DynThumbRef old;
    record->GetThumbRef(&old);
    DynThumbRef ref;
    ref.id = id;
    ref.width = uint32_t(width);
    ref.height = uint32_t(height);
    ref.orientation = orientation;
    if (!record->SetThumbRef(ref)) {
        thumbs->Remove(id);
        return false;
    }
    if (old.id != 0 && old.id != id) thumbs->Remove(old.id);
    return true;
}

bool Asset::NeedsReading(HdrStore* hdr) {
    // Reading is due after a failed scan, or when the asset names an hdr record that its store no
    // longer holds.
    if (m_state & kAssetStateScanFailed) return true;
    return hdr && m_hdrRecordId != 0 && !hdr->Contains(m_hdrRecordId);
}

bool Asset::StoreMetadataItem(const MetadataItem* item) {
    QZRefPtr<AssetOwner> list = m_list;
    HdrStore* store = list ? list->GetHdrStore() : nullptr;
    if (!item || !store) return false;
    // The old record goes before the new one is written; the stored id is whatever WriteItem
    // answers, with 0 taken as failure.
    if (m_hdrRecordId != 0) store->RemoveRecord(m_hdrRecordId);
    m_hdrRecordId = store->WriteItem(item);
    return m_hdrRecordId != 0;
}

// ---- Previews, thumbnails and rendering

bool Asset::LoadPreviewSource(QZByteBuffer* bytes, uint32_t* format, int32_t* orientation, int32_t* width,
                              int32_t* height, bool, int32_t, int32_t) {
    // Here the whole file is the preview source, with the asset's own format, orientation and
    // size; the thumbnail flag and the box are not used.
    if (!ReadWholeFile(bytes)) return false;
    *format = m_fileFormat;
    *orientation = m_orientation;
    *width = m_width;
    *height = m_height;
    return true;
}

QZRefPtr<QZPicture> Asset::GetPreview(int32_t* orientation, bool thumbnailMode, int32_t boxWidth, int32_t boxHeight,
                                      QZJpegScaleCallback scale, void* scaleArg, QZProgressCallback cancel,
                                      void* cancelArg) {
    QZByteBuffer bytes;
    uint32_t format = 0;
    int32_t sourceOrientation = 0, width = 0, height = 0;
    bool read = LoadPreviewSource(&bytes, &format, &sourceOrientation, &width, &height, thumbnailMode, boxWidth,
                                  boxHeight);
    // Cancel is asked after the read, so a cancelled call answers null even when the read worked.
    if (cancel && cancel(cancelArg)) return nullptr;
    if (!read) return nullptr;
    if (orientation) *orientation = sourceOrientation;
    return CropToAsset(*this, DecodePreviewBytes(bytes, format, scale, scaleArg, cancel, cancelArg));
}

bool Asset::RenderPreview(RenderRequest* request, QZProgressCallback cancel, void* cancelArg) {
    return request && Render(request, cancel, cancelArg);
}

bool Asset::MakeThumbnail(const QZPicture* picture, uint32_t orientation, QZProgressCallback cancel,
                          void* cancelArg) {
    QZByteBuffer bytes;
    if (!picture || !EncodeJpegToBuffer(picture, &bytes, cancel, cancelArg)) return false;
    return SetThumbnail(bytes, picture->Width(), picture->Height(), orientation);
}

bool Asset::UseExifThumbnail(int32_t width, int32_t height, uint32_t orientation, const QZByteBuffer& bytes) {
    if (bytes.IsEmpty() || width <= 0 || height <= 0) return false;
    QZRefPtr<QZPicture> thumb = QZDecodeJpegFromMemory(bytes.GetData(), bytes.GetSize());
    if (!thumb) return false;
    const int32_t tw = thumb->Width(), th = thumb->Height();
    // An EXIF thumbnail is used only when it is at least 128 wide, at most 255 tall and within 3%
    // of the asset's aspect both ways. For 4032x3024 a 160x120 thumbnail is off by 0 and taken;
    // 160x107 predicts width 143, off 17/160 = 0.106, and is refused.
    if (tw < 128 || th > 255) return false;
    const double r = double(width) / double(height);
    const double offWidth = std::fabs(RoundHalf(double(th) * r) - tw) / tw;
    const double offHeight = std::fabs(RoundHalf(double(tw) / r) - th) / th;
    if (offWidth > 0.03 || offHeight > 0.03) return false;
    return MakeThumbnail(thumb, orientation);
}

bool Asset::ReadHdrData(QZByteBuffer* out) {
    // Emptied first, so hdr bytes stay empty when the asset has no list, no record id or no store.
    out->Free();
    QZRefPtr<AssetOwner> list = m_list;
    HdrStore* store = list && m_hdrRecordId != 0 ? list->GetHdrStore() : nullptr;
    return store && store->ReadRaw(m_hdrRecordId, out);
}

namespace {

// The stored thumbnail into the request; turned upright and re-encoded when asked.
void DeliverThumbnail(Asset* asset, AssetOwner* list, RenderRequest* request, QZProgressCallback cancel,
                      void* cancelArg) {
    QZRefPtr<DynDataStore> dyn = list->GetDynDataStore();
    ThumbStore* thumbs = dyn ? dyn->GetThumbStore() : nullptr;
    if (!thumbs) return;
    QZRefPtr<DynRecord> record = dyn->Find(asset->GetKey());
    DynThumbRef ref;
    // A missing store, record, reference or blob leaves the request's thumbnail fields untouched.
    if (!record || !record->GetThumbRef(&ref) || ref.id == 0) return;
    QZByteBuffer bytes;
    if (!thumbs->GetWholeJpeg(ref.id, &bytes)) return;
    // Only an upright request with a stored orientation other than 1 is decoded, turned and
    // re-encoded, then reported with orientation 1. If any step fails, the stored bytes go out
    // with their stored size and orientation.
    if (request->upright && ref.orientation != 1) {
        QZRefPtr<QZPicture> picture = QZDecodeJpegFromMemory(bytes.GetData(), bytes.GetSize(), cancel, cancelArg);
        QZRefPtr<QZPicture> turned = picture ? QZApplyOrientation(picture, int32_t(ref.orientation)) : nullptr;
        QZByteBuffer encoded;
        if (turned && EncodeJpegToBuffer(turned, &encoded, cancel, cancelArg)) {
            request->thumbnailBytes.MoveFrom(encoded);
            request->thumbnailWidth = turned->Width();
            request->thumbnailHeight = turned->Height();
            request->thumbnailOrientation = 1;
            return;
        }
    }
    request->thumbnailBytes.MoveFrom(bytes);
    request->thumbnailWidth = int32_t(ref.width);
    request->thumbnailHeight = int32_t(ref.height);
    request->thumbnailOrientation = ref.orientation;
}

// EXIF orientations 5 to 8 swap width and height as shown.
bool TurnsSides(int32_t orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace

bool Asset::RenderPicture(RenderRequest* request, QZProgressCallback cancel, void* cancelArg) {
    const int32_t width = request->width;
    const int32_t height = request->height;
    if (!IsRenderSizeAllowed(width, height)) return false;
    QZByteBuffer source;
    uint32_t format = 0;
    int32_t orientation = m_orientation;
    int32_t sourceWidth = 0, sourceHeight = 0;
    bool haveSource = false;
    const uint32_t kind = GetSourceKind();
    // Kinds that keep JPEG previews send one that already fits as it is.
    if ((kind == kSourceTypeLocal || kind == kSourceTypeMdb) && m_fileFormat == kAssetFormatJpeg &&
        m_width <= width && m_height <= height && !(request->upright && m_orientation != 1)) {
        if (!LoadPreviewSource(&source, &format, &orientation, &sourceWidth, &sourceHeight, false, width, height) ||
            format != kAssetFormatJpeg)
            return false;
        if (sourceWidth <= width && sourceHeight <= height && orientation == m_orientation) {
            request->pictureBytes.MoveFrom(source);
            request->pictureWidth = sourceWidth;
            request->pictureHeight = sourceHeight;
            return true;
        }
        haveSource = true;
    }
    int32_t wanted[2] = {width, height};
    QZRefPtr<QZPicture> picture;
    if (haveSource) {
        // The bytes are in memory already: a file is read once per render.
        picture = CropToAsset(*this,
                              DecodePreviewBytes(source, format, PickJpegDecodeScale, wanted, cancel, cancelArg));
        source.Free();
    } else {
        picture = GetPreview(&orientation, false, width, height, PickJpegDecodeScale, wanted, cancel, cancelArg);
    }
    if (!picture) picture = MakeStandInPicture(width, height);
    if (!picture) return false;
    // Scaling to exactly width x height comes before turning, so an upright result for orientation
    // 5 to 8 comes out height x width, as Render's size-only answer reports.
    if (picture->Width() != width || picture->Height() != height) {
        picture = QZScalePicture(picture, width, height, cancel, cancelArg);
        if (!picture) return false;
    }
    if (request->upright) {
        if (orientation != 1) picture = QZApplyOrientation(picture, orientation);
    } else if (orientation != m_orientation) {
        picture = QZApplyOrientation(picture, orientation);
        if (picture) picture = QZRotateUpright(picture, m_orientation);
    }
    if (!picture) return false;
    QZByteBuffer encoded;
    if (!EncodeJpegToBuffer(picture, request->quality, &encoded, cancel, cancelArg)) return false;
    request->pictureBytes.MoveFrom(encoded);
    request->pictureWidth = picture->Width();
    request->pictureHeight = picture->Height();
    return true;
}

bool Asset::RenderAspectCrop(RenderRequest* request, QZProgressCallback cancel, void* cancelArg) {
    const int32_t boxWidth = request->aspectWidth;
    const int32_t boxHeight = request->aspectHeight;
    if (!IsRenderSizeAllowed(boxWidth, boxHeight)) return false;
    const bool turned = TurnsSides(m_orientation);
    // The asset's size as shown, against which the box is measured.
    const int32_t shownWidth = turned ? m_height : m_width;
    const int32_t shownHeight = turned ? m_width : m_height;
    int32_t decodeWidth = boxWidth, decodeHeight = boxHeight;
    if (shownWidth > 0 && shownHeight > 0) {
        double s = 1;
        // Only a box smaller than the shown size on both sides shrinks the decode: the box is
        // grown to the shown ratio to cover it, and s is the shrink to that size. For shown
        // 4000x3000 and a 400x400 box, height 300 falls short, so the fit is 533x400, s = 7.5, and
        // the decode is 533x400.
        if (boxWidth < shownWidth && boxHeight < shownHeight) {
            const double sizeRatio = double(shownWidth) / double(shownHeight);
            double fitWidth = boxWidth;
            double fitHeight = std::max(RoundHalf(boxWidth / sizeRatio), 1.0);
            if (fitHeight < boxHeight) {
                fitHeight = boxHeight;
                fitWidth = std::max(RoundHalf(boxHeight * sizeRatio), 1.0);
            }
            s = std::min(shownWidth / fitWidth, shownHeight / fitHeight);
        }
        decodeWidth = std::max(ClampToInt(RoundHalf(m_width / s)), 1);
        decodeHeight = std::max(ClampToInt(RoundHalf(m_height / s)), 1);
    }
    int32_t wanted[2] = {decodeWidth, decodeHeight};
    int32_t orientation = m_orientation;
    QZRefPtr<QZPicture> picture =
        GetPreview(&orientation, false, decodeWidth, decodeHeight, PickJpegDecodeScale, wanted, cancel, cancelArg);
    if (!picture) picture = MakeStandInPicture(boxWidth, boxHeight);
    if (!picture) return false;
    double ratio = double(boxWidth) / double(boxHeight);
    // The crop is cut from the stored, unturned pixels, so a turning orientation inverts the box's
    // ratio.
    if (turned) ratio = 1 / ratio;
    const bool inset = m_nativeFormat == kAssetFormatJpeg && !(m_state & kAssetStateIphoneCapture);
    int32_t rect[4];
    ComputeAspectCrop(ratio, picture->Width(), picture->Height(), inset, 1.0f, rect);
    QZRefPtr<QZPicture> cut = QZCropPicture(picture, rect[0], rect[1], rect[2], rect[3]);
    if (!cut) return false;
    // The result size is the rectangle's, in stored orientation, and it is set before encoding.
    request->aspectResultWidth = rect[2];
    request->aspectResultHeight = rect[3];
    QZByteBuffer encoded;
    const int32_t quality = std::clamp(request->aspectQuality, 5, 100);
    if (!EncodeJpegToBuffer(cut, quality, &encoded, cancel, cancelArg)) return false;
    request->aspectBytes.MoveFrom(encoded);
    return true;
}

bool Asset::Render(RenderRequest* request, QZProgressCallback cancel, void* cancelArg) {
    QZRefPtr<AssetOwner> list = m_list;
    if (!list) return false;
    // Quality 0 hands over the preview source's bytes as they are: unscaled, uncropped, in
    // whatever format LoadPreviewSource gives, with its sizes. Without wantPicture it gives only
    // the asset's stored size.
    if (request->quality == 0) {
        if (request->wantPicture) {
            uint32_t format = 0;
            int32_t orientation = 0;
            if (!LoadPreviewSource(&request->pictureBytes, &format, &orientation, &request->pictureWidth,
                                   &request->pictureHeight, false, request->width, request->height))
                return false;
        } else {
            request->pictureWidth = m_width;
            request->pictureHeight = m_height;
        }
    } else if (request->wantPicture) {
        if (!RenderPicture(request, cancel, cancelArg)) return false;
    } else {
        // Only the size is answered; nothing is decoded for it.
        const bool turn = request->upright && TurnsSides(m_orientation);
        request->pictureWidth = turn ? request->height : request->width;
        request->pictureHeight = turn ? request->width : request->height;
    }
    if (request->wantThumbnail) DeliverThumbnail(this, list, request, cancel, cancelArg);
    // ReadHdrData's answer is not checked; a failure leaves hdrBytes empty.
    if (request->wantHdrData) ReadHdrData(&request->hdrBytes);
    // The aspect crop's result becomes the render's, while a missing thumbnail or hdr read does
    // not fail it.
    if (request->wantAspectCrop) return RenderAspectCrop(request, cancel, cancelArg);
    return true;
}

// ---- The crop

QZRefPtr<QZPicture> CropToAsset(const Asset& asset, QZRefPtr<QZPicture> picture) {
    const int32_t fullWidth = asset.GetFullWidth();
    const int32_t fullHeight = asset.GetFullHeight();
    // A full width of 0 passes the picture unchanged; a negative full width or a full height that
    // is not positive gives null.
    if (!picture || fullWidth == 0) return picture;
    if (fullWidth < 0 || fullHeight <= 0) return nullptr;
    const int32_t pw = picture->Width();
    const int32_t ph = picture->Height();
    // The crop keeps its y from the bottom edge; pixels run from the top.
    int32_t left = asset.GetCropLeft();
    // Full 4000x3000 with crop left 100, bottom 200 and size 3000x2000 gives top 3000 - 200 - 2000
    // = 800.
    int32_t top = ClampToInt(double(fullHeight) - asset.GetCropBottom() - asset.GetHeight());
    int32_t width = asset.GetWidth();
    int32_t height = asset.GetHeight();
    // A picture decoded at another size scales the rectangle on each axis, rounding half up: the
    // same crop on a 2000x1500 picture becomes left 50, top 400, 1500x1000.
    if (pw != fullWidth || ph != fullHeight) {
        const float sx = float(pw) / float(fullWidth);
        const float sy = float(ph) / float(fullHeight);
        left = ClampToInt(std::trunc(double(float(left) * sx + 0.5f)));
        width = ClampToInt(std::trunc(double(float(width) * sx + 0.5f)));
        top = ClampToInt(std::trunc(double(float(top) * sy + 0.5f)));
        height = ClampToInt(std::trunc(double(float(height) * sy + 0.5f)));
    }
    if (left < 0) {
        width = ClampToInt(double(width) - left);
        left = 0;
    }
    if (top < 0) {
        height = ClampToInt(double(height) - top);
        top = 0;
    }
    // The size is cut to the picture, and an empty result gives null. An end past the edge moves
    // the start back, summed in 64 bits, so the rectangle ends at the edge.
    width = std::min(width, pw);
    height = std::min(height, ph);
    if (width <= 0 || height <= 0) return nullptr;
    if (int64_t(left) + width > pw) left = pw - width;
    if (int64_t(top) + height > ph) top = ph - height;
    // A rectangle that covers the whole picture returns the picture uncopied.
    if (left == 0 && top == 0 && width == pw && height == ph) return picture;
    return QZCropPicture(picture, left, top, width, height);
}
