/*
 * Handles scanning, identity and previews for assets that are files on disk. A scan opens the file
 * by its stored UTF-8 path and takes one of three paths by file format: a JPEG metadata walk, a
 * size-only read for PNG or GIF, or a video probe. Each path stores a metadata item in the list's
 * HDR store and then sets the geometry, state flags, dates, orientation and AssetId. The key is a
 * name-based UUID built from the write time, size, source id and path. PresentationChanged repeats
 * the JPEG walk to see whether orientation or crop differ from what the scan stored. GetPreview
 * streams JPEGs from a descriptor and hands other formats to Asset.
 */
#include "library/assets/file_asset.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/streams.h"
#include "foundation/thread.h"
#include "imaging/exif_tree.h"
#include "imaging/gif_decoder.h"
#include "imaging/jpeg_metadata.h"
#include "imaging/png_decoder.h"
#include "library/app_environment.h"
#include "library/assets/asset_list.h"
#include "library/assets/asset_render.h"
#include "library/limits.h"
#include "library/link_text.h"
#include "library/library_host.h"
#include "library/store/metadata_item.h"
#include "library/store/metadata_store.h"
#include "library/sources/source.h"
#include "library/sources/source_list.h"
#include "library/video_probe.h"

namespace {

// Below this many pixels wide or high a picture is not worth showing.
constexpr int32_t kMinShownSide = 8;
// The longest Software text that is a bare version number, and the shortest iPhone model.
constexpr int32_t kMaxVersionChars = 10;
// ClassifyCamera requires three things: IFD0 Make equal to this make text, a Model that starts
// with the prefix and has at least six characters, and a Software text that is a bare version
// number.
constexpr char kIphoneMake[] = "Apple";
constexpr char kIphoneModelPrefix[] = "iPhone";
constexpr int32_t kMinIphoneModelChars = 6;
// GPS degrees scale to the whole signed 32-bit range.
constexpr double kGpsScale = 2147483647.0;

// A scanned width or height outside 1..kFileAssetMaxDimension makes the scan fail.
bool InSizeRange(int32_t v) { return v >= 1 && v <= kFileAssetMaxDimension; }

// The leading unsigned decimal number of an ASCII sub-second text, capped at 999; -1 when the
// entry is missing, not text or starts without a digit.
int32_t ReadSubSeconds(const QZExifTree* tree, uint32_t ifdTag, uint16_t tag) {
    // An ifdTag of 0 searches with FindTag instead of one directory. Examples: the text "045"
    // gives 45, "7a" gives 7, and a run of digits that passes the cap stops at the cap at once.
    QZExifEntry entry;
    QZStringA text;
    bool found = ifdTag ? tree->GetEntry(ifdTag, tag, &entry) : tree->FindTag(tag, &entry);
    if (!found || !entry.GetText(&text)) return -1;
    const char* p = text.GetText();
    if (*p < '0' || *p > '9') return -1;
    int32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > int32_t(AssetId::kMaxMilliseconds)) return int32_t(AssetId::kMaxMilliseconds);
    }
    return value;
}

// An EXIF date counts when it reads and its ticks are not 0.
bool ReadExifDate(const QZExifTree* tree, uint32_t ifdTag, uint16_t tag, QZDateTime* out) {
    // A zero tick count counts as a missing date, so ScanJpeg moves on to the next tag in its
    // order.
    QZExifEntry entry;
    bool found = ifdTag ? tree->GetEntry(ifdTag, tag, &entry) : tree->FindTag(tag, &entry);
    QZDateTime date;
    if (!found || !entry.GetDateTime(&date) || date.GetTicks() == 0) return false;
    *out = date;
    return true;
}

QZStringA ReadIfd0Text(const QZExifTree* tree, uint16_t tag) {
    QZExifEntry entry;
    QZStringA text;
    if (!tree->FindTag(tag, &entry) || !entry.GetText(&text)) return QZStringA();
    return text;
}

// "17.1.2" passes. Empty text, text over ten characters, or text containing a letter or a space
// fails.
bool IsBareVersion(const QZStringA& text) {
    if (text.GetLength() < 1 || text.GetLength() > kMaxVersionChars) return false;
    for (int32_t i = 0; i < text.GetLength(); ++i) {
        char c = text[i];
        if ((c < '0' || c > '9') && c != '.') return false;
    }
    return true;
}

bool Equals(const QZStringA& text, const char* literal) { return std::strcmp(text.GetText(), literal) == 0; }

// Degrees to the scaled int32 of the record; false outside the valid range (a damaged GPS
// directory must not overflow the conversion).
bool ScaleDegrees(double degrees, double limit, int32_t* out) {
    // Example: longitude 90 with limit 180 gives trunc(90 × 2147483647 / 180) = 1073741823, and
    // latitude -90 with limit 90 gives -2147483647. NaN or infinity fails.
    if (!std::isfinite(degrees) || degrees < -limit || degrees > limit) return false;
    *out = int32_t(std::trunc(degrees * kGpsScale / limit));
    return true;
}

// The stored form of a time for the key: a local value through ToBinaryLocal, else as it is.
uint64_t StoredTime(QZDateTime t) { return t.IsLocal() ? t.ToBinaryLocal() : t.GetRaw(); }

// Turns the thread's stop request into the test that ReadVideoMetadata takes; the scan context is
// passed in as the thread.
bool AskThreadStop(const void* thread) { return QZThread::IsStopRequested(thread); }

}  // namespace

// A fixed value of this program's own; every key depends on it.
const QZUuid FileAsset::kKeyNamespace = QZUuid::FromBytes("\x6b\x65\x6c\x76\x6f\x2d\x66\x69\x6c\x65\x2d\x61\x73\x73\x65\x74");

// A missing tree sets only noCamera. Otherwise each flag is decided on its own, so a file can be
// both fromApp and noCamera.
CameraOrigin ClassifyCamera(const QZExifTree* tree) {
    CameraOrigin origin;
    if (!tree) {
        origin.noCamera = true;
        return origin;
    }
    QZStringA make = ReadIfd0Text(tree, kQZExifTagMake);
    QZStringA model = ReadIfd0Text(tree, kQZExifTagModel);
    QZStringA software = ReadIfd0Text(tree, kQZExifTagSoftware);
    if (make.IsEmpty() && model.IsEmpty()) origin.noCamera = true;
    if (Equals(software, kPhoneAppSoftware)) origin.fromApp = true;
    if (Equals(make, kIphoneMake) && model.GetLength() >= kMinIphoneModelChars &&
        std::strncmp(model.GetText(), kIphoneModelPrefix, std::strlen(kIphoneModelPrefix)) == 0 &&
        IsBareVersion(software))
        origin.iphoneCapture = true;
    return origin;
}

// Example: crop {100, 50, 2000, 1000} on a 1500x800 picture is cut to width 1400 and height 750. A
// left edge of 1600 would leave width -100, and the crop fails. The sums are taken in 64 bits so
// that large stored values cannot wrap.
bool FitCrop(int32_t crop[4], int32_t pictureWidth, int32_t pictureHeight) {
    if (crop[0] < 0 || crop[1] < 0 || crop[2] <= 0 || crop[3] <= 0) return false;
    if (int64_t(crop[0]) + crop[2] > pictureWidth) crop[2] = int32_t(int64_t(pictureWidth) - crop[0]);
    if (int64_t(crop[1]) + crop[3] > pictureHeight) crop[3] = int32_t(int64_t(pictureHeight) - crop[1]);
    return crop[2] > 0 && crop[3] > 0;
}

FileAsset::FileAsset(AssetList* list) : Asset(list) {}

// The native format starts equal to the file format. The key is computed here from the write time,
// size, source and path given at creation.
FileAsset::FileAsset(AssetList* list, uint32_t mediaType, uint32_t format, const QZString& path, int64_t fileSize,
                     QZDateTime lastWrite)
    : Asset(list) {
    m_mediaType = mediaType;
    m_fileFormat = format;
    m_nativeFormat = format;
    m_fileSize = fileSize;
    m_path = QZStringA::FromWide(path);
    PhotoSource* source = GetSource();
    // Without a source, the key uses a default QZUuid as the source id.
    m_key = MakeKey(lastWrite, fileSize, source ? source->GetId() : QZUuid(), m_path);
}

// The 33 bytes are the two 8-byte numbers, the 16-byte id and the one-byte tag; the path's bytes
// follow with no length. Changing any of these fields or their order changes every key. A writer
// error gives a default QZUuid.
QZUuid FileAsset::MakeKey(QZDateTime lastWrite, int64_t fileSize, const QZUuid& sourceId, const QZStringA& path) {
    // Sized once: the two numbers, the id, the tag and the path.
    QZValueWriter name(int32_t(std::min<int64_t>(int64_t(33) + path.GetLength(), INT32_MAX)));
    name.WriteUInt64(StoredTime(lastWrite));
    name.WriteUInt64(uint64_t(fileSize));
    name.WriteBytes(sourceId.Bytes(), 16);
    name.WriteUInt8(1);
    name.WriteBytes(path.GetText(), path.GetLength());
    if (name.GetError()) return QZUuid();
    return QZUuid::MakeNameBased(kKeyNamespace, name.GetData(), size_t(name.GetSize()));
}

// m_path holds UTF-8, while file calls take the wide form.
QZString FileAsset::GetWidePath() const {
    QZString path;
    path.AssignUtf8(m_path);
    return path;
}

// The environment is reached through the source, its source list and the list's owner; a null at
// any step gives null.
AppEnvironment* FileAsset::GetEnvironment() const {
    PhotoSource* source = GetSource();
    SourceList* sources = source ? source->GetSourceList() : nullptr;
    return sources ? sources->GetOwner() : nullptr;
}

// The file system is asked on each call instead of using m_fileSize. PresentationChanged treats a
// negative answer as no change.
int64_t FileAsset::GetFileSize() { return QZGetFileSize(GetWidePath()); }

QZRefPtr<QZFileStream> FileAsset::OpenFile(int64_t* size) const {
    QZString path = GetWidePath();
    QZRefPtr<QZFileStream> stream(new QZFileStream());
    if (!stream->Open(path)) return nullptr;
    // The size of the file opened: the path may name another file by now.
    if (size) *size = stream->GetOpenFileSize();
    return stream;
}

QZRefPtr<QZStream> FileAsset::OpenStream(int64_t* size) { return OpenFile(size).Get(); }

// The extra part written here is a single zero byte. ReadExtra reads a string in its place and
// keeps the current path when that string is empty.
void FileAsset::WriteExtra(QZValueWriter* writer) { writer->WriteUInt8(0); }

bool FileAsset::ReadExtra(QZValueReader* reader) {
    QZStringA path = reader->ReadString();
    if (!path.IsEmpty()) m_path = path;
    return !reader->HasError();
}

// Only assets of a file source put their path into the metadata item.
void FileAsset::SetItemPath(MetadataItem* item) const {
    if (GetSourceKind() == kSourceTypeFile) item->SetPath(m_path);
}

// The previous record is removed first so that the asset holds only one record. A zero id from
// WriteItem is kept and reported as failure; for a file source, NeedsReading then asks for another
// read.
bool FileAsset::StoreMetadataItem(MetadataItem* item) {
    HdrStore* store = m_list ? m_list->GetHdrStore() : nullptr;
    if (!item || !store) return false;
    if (m_hdrRecordId != 0) store->RemoveRecord(m_hdrRecordId);
    m_hdrRecordId = store->WriteItem(item);
    return m_hdrRecordId != 0;
}

// The crop's bottom edge is measured from the picture's bottom: a height of 800, a top of 50 and a
// crop height of 600 give m_cropBottom 150. A full size of 0 marks that no crop applies.
void FileAsset::SetGeometry(int32_t width, int32_t height, const int32_t* crop) {
    if (crop) {
        m_width = crop[2];
        m_height = crop[3];
        m_fullWidth = width;
        m_fullHeight = height;
        m_cropLeft = crop[0];
        m_cropBottom = height - crop[3] - crop[1];
    } else {
        m_width = width;
        m_height = height;
        m_fullWidth = m_fullHeight = 0;
        m_cropLeft = m_cropBottom = 0;
    }
}

bool FileAsset::Scan(void* context) {
    if (ScanFormat(context)) return true;
    // Asked only of a failed scan: a readable library pays nothing for it.
    m_unreadable = m_fileSize > 0 && QZFileCannotBeRead(GetWidePath());
    return false;
}

// A file with no positive size fails at once. PNG and GIF take the modification time here because
// their date and id are built from it.
bool FileAsset::ScanFormat(void* context) {
    if (m_fileSize <= 0) return false;
    switch (m_fileFormat) {
        case kAssetFormatJpeg: return ScanJpeg();
        case kAssetFormatPng:
        case kAssetFormatGif: return ScanImage(QZGetFileModifiedTime(GetWidePath()));
        case kAssetFormatVideo: return ScanVideo(context);
        default: return false;
    }
}

namespace {

// The five outputs of a JPEG metadata walk.
struct JpegScan {
    QZJpegInfo info;
    QZRefPtr<QZExifTree> tree;
    QZByteBuffer thumbnail;
    QZArray<QZStringA> xmp;
    QZOwnSegmentMap own;
};

// The asset-id entry is set empty in the own-segment map before the walk. ScanJpeg later accepts
// what that entry holds only when it has AssetId::kSize bytes. Both streams are closed whatever
// the outcome.
bool ReadJpeg(Asset* asset, JpegScan* scan) {
    QZRefPtr<QZStream> file = asset->OpenStream(nullptr);
    if (!file) return false;
    QZRefPtr<QZBufferedStream> buffered(new QZBufferedStream(file, kFileAssetReadBuffer));
    bool ok = buffered->Fill() && scan->own.Set(kOwnSegmentAssetId, QZRefPtr<QZBlock>());
    if (ok) {
        QZRefPtr<QZJpegMetadataRequest> request(
            new QZJpegMetadataRequest(&scan->info, &scan->tree, &scan->thumbnail, &scan->xmp, &scan->own));
        ok = QZReadJpegMetadata(request, buffered);
    }
    buffered->Close();
    file->Close();
    return ok;
}

// The first XMP packet that holds a crop.
bool FindCrop(const QZArray<QZStringA>& packets, int32_t crop[4]) {
    for (int32_t i = 0; i < packets.Count(); ++i)
        if (ReadXmpCrop(packets[i], crop)) return true;
    return false;
}

}  // namespace

// The walk must succeed and give a size in range before anything is written to the asset, so a
// failed scan leaves the asset's fields unchanged.
bool FileAsset::ScanJpeg() {
    JpegScan scan;
    if (!ReadJpeg(this, &scan)) return false;
    const int32_t width = scan.info.width, height = scan.info.height;
    if (!InSizeRange(width) || !InSizeRange(height)) return false;
    QZExifTree* tree = scan.tree.Get();

    QZDateTime date;
    int32_t subSeconds = -1;
    bool hasDate = false;
    if (tree) {
        // Dates are tried in this order: the original date, the digitized date, then IFD0
        // DateTime. Each is paired with its own sub-second tag.
        if (ReadExifDate(tree, kQZExifIfdExif, kQZExifTagDateTimeOriginal, &date)) {
            hasDate = true;
            subSeconds = ReadSubSeconds(tree, kQZExifIfdExif, kQZExifTagSubSecTimeOriginal);
        } else if (ReadExifDate(tree, kQZExifIfdExif, kQZExifTagDateTimeDigitized, &date)) {
            hasDate = true;
            subSeconds = ReadSubSeconds(tree, kQZExifIfdExif, kExifTagSubSecTimeDigitized);
        } else if (ReadExifDate(tree, 0, kQZExifTagDateTime, &date)) {
            hasDate = true;
            // Writers keep SubSecTime in the EXIF directory; some put it beside DateTime.
            subSeconds = ReadSubSeconds(tree, kQZExifIfdExif, kExifTagSubSecTime);
            if (subSeconds < 0) subSeconds = ReadSubSeconds(tree, 0, kExifTagSubSecTime);
        }
    }
    // The bytes outside segments and markers are taken as the image data. This second size goes
    // into the id only when it differs from the file size.
    const int64_t imageDataSize = m_fileSize - (int64_t(scan.info.segmentBytes) + int64_t(scan.info.markerBytes) +
                                                int64_t(scan.info.otherBytes));

    uint32_t flags = 0;
    QZDateTime shownDate, idTime;
    if (hasDate) {
        // Missing or zero sub-seconds add nothing. For example, "250" adds 250 ms to the shown
        // date and also becomes the id's milliseconds.
        if (subSeconds > 0) date = date.AddMilliseconds(subSeconds);
        shownDate = date;
        // The wall-clock seconds as written, whatever kind the reader gave the date.
        idTime = QZDateTime::FromTicks(date.GetTicks(), QZDateTime::kUnspecified);
    } else {
        // Asked only here: most photos carry their date, and each question is a system call.
        QZDateTime lastWrite = QZGetFileModifiedTime(GetWidePath());
        // Without an EXIF date, the modification time is shown in local time. subSeconds is reset
        // so that the id's milliseconds stay unset.
        flags |= kAssetStateNoExifDate;
        shownDate = lastWrite.ToLocalTime();
        idTime = lastWrite;
        subSeconds = -1;
    }

    int32_t orientation = 1;
    QZExifEntry entry;
    uint32_t value;
    // The orientation defaults to 1 when the tag is absent or is not an integer.
    if (tree && tree->FindTag(kQZExifTagOrientation, &entry) && entry.GetInteger(0, &value))
        orientation = int32_t(value);

    int32_t crop[4];
    bool hasCrop = FindCrop(scan.xmp, crop);

    // The item is stored even without an EXIF tree. A link text that is found sets its state flag
    // and fills the item's payload.
    QZRefPtr<JpegMetadataItem> item(new JpegMetadataItem());
    if (tree && FindLinkText(tree, &item->GetLinkPayload())) flags |= kAssetStateLinkText;
    item->SetTree(tree);
    SetItemPath(item.Get());
    StoreMetadataItem(item.Get());

    if (!tree) {
        flags |= kAssetStateNoExif;
    } else {
        double latitude, longitude;
        int32_t lon, lat;
        // Both coordinates must scale, or the stored position stays as it was.
        if (tree->GetGpsPosition(&latitude, &longitude) && ScaleDegrees(longitude, 180, &lon) &&
            ScaleDegrees(latitude, 90, &lat)) {
            m_longitude = lon;
            m_latitude = lat;
        }
    }
    CameraOrigin origin = ClassifyCamera(tree);
    if (origin.iphoneCapture) flags |= kAssetStateIphoneCapture;
    if (origin.noCamera) flags |= kAssetStateNoCamera;
    if (origin.fromApp) flags |= kAssetStateFromApp;

    QZRefPtr<QZBlock> ownId;
    bool idFromSegment = scan.own.Lookup(kOwnSegmentAssetId, ownId) && ownId && ownId->Size() == int32_t(AssetId::kSize);

    bool cropFits = hasCrop && FitCrop(crop, width, height);
    SetGeometry(width, height, cropFits ? crop : nullptr);
    // The flag uses the shown size, so a 1200x6 crop of a large picture counts as too small.
    if (m_width < kMinShownSide || m_height < kMinShownSide) flags |= kAssetStateTooSmall;
    // The state is replaced, not merged, so flags from an earlier scan do not survive.
    m_state = flags;
    m_fileOrientation = m_orientation = orientation;
    m_captureDate = shownDate;
    m_utcOffset = 0;
    SetCameraHash(tree);

    // An id carried in the file's own segment wins. Otherwise the id is built from the time, the
    // sub-seconds, the file size, the image data size and the path hash.
    if (idFromSegment) {
        m_id = AssetId::FromBytes(ownId->Data());
    } else {
        m_id = AssetId::FromTime(idTime);
        if (subSeconds >= 0) m_id.SetMilliseconds(uint32_t(subSeconds));
        m_id.SetFileSize(m_fileSize);
        if (imageDataSize != m_fileSize) m_id.SetSecondSize(imageDataSize);
        m_id.SetNameHash(m_path);
    }
    // The camera's thumbnail is sure to show this picture only for a phone capture no program has
    // changed since (an editor may keep the thumbnail of the picture before its edit) and that
    // carries no crop of an edit, which the whole-picture thumbnail would not follow.
    if (!hasCrop && origin.iphoneCapture && !scan.thumbnail.IsEmpty())
        UseExifThumbnail(width, height, uint32_t(orientation), scan.thumbnail);
    return true;
}

// PNG and GIF give only their size. The orientation is 1, the date and id come from lastWrite, and
// the metadata item is stored only for file sources.
bool FileAsset::ScanImage(QZDateTime lastWrite) {
    QZRefPtr<QZStream> file = OpenStream(nullptr);
    if (!file) return false;
    QZRefPtr<QZBufferedStream> buffered(new QZBufferedStream(file, kFileAssetReadBuffer));
    int32_t width = 0, height = 0;
    bool ok = buffered->Fill() && (m_fileFormat == kAssetFormatPng ? QZReadPngSize(buffered, &width, &height)
                                                                    : QZReadGifSize(buffered, &width, &height));
    buffered->Close();
    file->Close();
    if (!ok || !InSizeRange(width) || !InSizeRange(height)) return false;
    if (GetSourceKind() == kSourceTypeFile) {
        QZRefPtr<ImageMetadataItem> item(
            new ImageMetadataItem(m_fileFormat == kAssetFormatPng ? kMetadataKindPng : kMetadataKindGif));
        SetItemPath(item.Get());
        StoreMetadataItem(item.Get());
    }
    SetGeometry(width, height, nullptr);
    m_state = m_width < kMinShownSide || m_height < kMinShownSide ? uint32_t(kAssetStateTooSmall) : 0u;
    m_fileOrientation = m_orientation = 1;
    m_captureDate = lastWrite.ToLocalTime();
    m_utcOffset = 0;
    SetCameraHash(nullptr);
    m_id = AssetId::FromTime(lastWrite);
    m_id.SetFileSize(m_fileSize);
    m_id.SetNameHash(m_path);
    return true;
}

// The video probe supplies the size, duration, orientation, a local capture date with its zone,
// and a UTC date used for the id. A null context means there is no stop test.
bool FileAsset::ScanVideo(void* context) {
    VideoScanResult video;
    if (!ReadVideoMetadata(GetWidePath(), GetEnvironment(), context ? AskThreadStop : nullptr, context, &video))
        return false;
    QZRefPtr<VideoMetadataItem> item(new VideoMetadataItem());
    item->make = video.make;
    item->model = video.model;
    item->encoder = video.encoder;
    item->location = video.location;
    SetItemPath(item.Get());
    StoreMetadataItem(item.Get());

    SetGeometry(video.width, video.height, nullptr);
    m_state = m_width < kMinShownSide || m_height < kMinShownSide ? uint32_t(kAssetStateTooSmall) : 0u;
    m_duration = video.durationMs;
    m_fileOrientation = m_orientation = video.orientation;
    m_captureDate = video.date.time;
    m_utcOffset = video.date.zone;
    SetCameraHash(nullptr);
    m_id = AssetId::FromTime(video.utcDate);
    m_id.SetFileSize(m_fileSize);
    m_id.SetNameHash(m_path);
    return true;
}

// An asset of a file source also needs reading when an HDR store exists but holds no record for
// it.
bool FileAsset::NeedsReading(HdrStore* hdr) {
    if (Asset::NeedsReading(hdr)) return true;
    return hdr && m_hdrRecordId == 0 && GetSourceKind() == kSourceTypeFile;
}

bool FileAsset::NeedsRescan(LibraryHost* library) {
    // An adjusted orientation stands in for the file's, so the file's own does not count.
    LibraryAdjustments* adjustments = library ? library->GetAdjustments() : nullptr;
    // 0 passes no override, so the file's own orientation is compared.
    return PresentationChanged(adjustments ? adjustments->GetOrientation(*this) : 0);
}

// Only JPEG stills are checked. A missing file, a failed walk or an out-of-range size all report
// no change. The shown size and crop are derived the same way SetGeometry stores them, so an
// unchanged file compares equal.
bool FileAsset::PresentationChanged(int32_t orientationOverride) {
    if (m_mediaType == kAssetMediaVideo || m_fileFormat != kAssetFormatJpeg) return false;
    if (GetFileSize() < 0) return false;
    JpegScan scan;
    if (!ReadJpeg(this, &scan)) return false;
    if (orientationOverride == 0) {
        int32_t orientation = 1;
        QZExifEntry entry;
        uint32_t value;
        if (scan.tree && scan.tree->FindTag(kQZExifTagOrientation, &entry) && entry.GetInteger(0, &value))
            orientation = int32_t(value);
        if (orientation != m_orientation) return true;
    }
    const int32_t width = scan.info.width, height = scan.info.height;
    if (!InSizeRange(width) || !InSizeRange(height)) return false;
    int32_t crop[4];
    bool cropFits = FindCrop(scan.xmp, crop) && FitCrop(crop, width, height);
    int32_t shownWidth = cropFits ? crop[2] : width, shownHeight = cropFits ? crop[3] : height;
    int32_t left = cropFits ? crop[0] : 0, bottom = cropFits ? height - crop[3] - crop[1] : 0;
    return shownWidth != m_width || shownHeight != m_height || left != m_cropLeft || bottom != m_cropBottom;
}

// The orientation is written before the media check, so a still also receives it along with a null
// result.
QZRefPtr<QZPicture> FileAsset::GrabVideoPreview(int32_t* orientation, int32_t wantedWidth, int32_t wantedHeight,
                                                QZCancelFunction cancel, const void* cancelArg) {
    if (orientation) *orientation = m_orientation;
    if (m_mediaType != kAssetMediaVideo) return nullptr;
    return GrabVideoFrame(GetWidePath(), GetEnvironment(), wantedWidth, wantedHeight, cancel, cancelArg);
}

namespace {

// A render's cancel test in the form the FFmpeg run asks it.
struct CancelTest {
    QZProgressCallback test;
    void* argument;
};

// A null test never cancels.
bool AskCancelTest(const void* context) {
    const CancelTest* c = static_cast<const CancelTest*>(context);
    return c->test && c->test(c->argument);
}

}  // namespace

QZRefPtr<QZPicture> FileAsset::GetPreview(int32_t* orientation, bool thumbnailMode, int32_t boxWidth,
                                          int32_t boxHeight, QZJpegScaleCallback scale, void* scaleArg,
                                          QZProgressCallback cancel, void* cancelArg) {
    if (m_mediaType == kAssetMediaVideo) {
        // The adapter lives on this frame, which stays alive for the whole grab.
        CancelTest test{cancel, cancelArg};
        return GrabVideoPreview(orientation, boxWidth, boxHeight, AskCancelTest, &test);
    }
    if (m_fileFormat != kAssetFormatJpeg)
        return Asset::GetPreview(orientation, thumbnailMode, boxWidth, boxHeight, scale, scaleArg, cancel, cancelArg);
    // Decoded as it is read: the decoder needs every byte once, not a copy of the whole file. The
    // file is taken under the same size rule as a whole read.
    int64_t size = -1;
    QZRefPtr<QZFileStream> file = OpenFile(&size);
    // A file of 0 bytes or larger than kAssetMaxFileBlockBytes is refused. The cancel test is
    // asked once before decoding begins.
    const bool open = file && size >= 1 && size <= kAssetMaxFileBlockBytes;
    if ((cancel && cancel(cancelArg)) || !open) return nullptr;
    if (orientation) *orientation = m_orientation;
    // CropToAsset cuts the decoded picture to the asset's stored crop.
    return CropToAsset(*this, DecodeJpegPreviewFile(file->GetDescriptor(), scale, scaleArg, cancel, cancelArg));
}
