// FileAsset: one photo or video file in a folder of a File source. The folder scan makes it with
// what the folder listing tells (media type, format from the extension, path, size, last-write
// time) and its key; Scan then reads the file's metadata without decoding pixels: the EXIF dates
// and sub-seconds, orientation, GPS position, an XMP crop, the camera origin, the phone app's
// identity segment and link text for JPEG photos; the header size for PNG and GIF; the atoms
// (else FFmpeg's description) for videos. The scan replaces the asset's fields and its metadata
// item in the list's "hdr" store; a failing scan answers false and leaves the fields it had not
// reached (Asset::Prepare then marks the asset unreadable).
//
// Dates: a photo's date is the wall-clock EXIF date as written (no offset known, zone word 0),
// else the file's last-write time in local time; its id time is the EXIF date's seconds as
// written, else the UTC last-write time. A video's date is its recording date with the offset
// the container gives; its id time is the UTC instant.
//
// Crop origins are kept with y measured from the picture's bottom edge.
#pragma once

#include <cstdint>

#include "foundation/datetime.h"
#include "foundation/files.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "imaging/picture.h"
#include "library/assets/asset.h"

class AppEnvironment;
class AssetList;
class MetadataItem;
class QZExifTree;


// The sub-seconds of DateTime and DateTimeDigitized (those of DateTimeOriginal are
// kQZExifTagSubSecTimeOriginal).
constexpr uint16_t kExifTagSubSecTime = 0x9290;
constexpr uint16_t kExifTagSubSecTimeDigitized = 0x9292;

// The phone app's own segment that, at exactly 16 bytes, is the photo's AssetId.
constexpr uint16_t kOwnSegmentAssetId = 5;
// The EXIF Software text of photos the phone app wrote.
constexpr char kPhoneAppSoftware[] = "Kelvo";

// Where a photo comes from, by the Make, Model and Software texts of IFD0: an iPhone camera
// photo no other program re-saved (Make "Apple", Model "iPhone...", Software a bare version of
// 1 to 10 digits and dots); no camera named (no tree, or Make and Model both empty); written by
// the phone app (Software exactly "Kelvo").
struct CameraOrigin {
    bool iphoneCapture = false;
    bool noCamera = false;
    bool fromApp = false;
};
CameraOrigin ClassifyCamera(const QZExifTree* tree);

// Fits a crop {x, y from the top, width, height} into a picture: false (no crop) for a negative
// origin, an empty size or one that is empty once cut at the picture's edges.
bool FitCrop(int32_t crop[4], int32_t pictureWidth, int32_t pictureHeight);

class FileAsset : public Asset {
public:
    // The namespace of the version-5 UUIDs that are file assets' keys.
    static const QZUuid kKeyNamespace;

    // An empty asset, for records read back from assets.db.
    explicit FileAsset(AssetList* list);
    // The folder scan's asset: both format fields, the size, the path and the key.
    FileAsset(AssetList* list, uint32_t mediaType, uint32_t format, const QZString& path, int64_t fileSize,
              QZDateTime lastWrite);

    // The key: a version-5 UUID over the last-write time in its stored form, the size, the
    // source's id, a byte 1 and the UTF-8 path.
    static QZUuid MakeKey(QZDateTime lastWrite, int64_t fileSize, const QZUuid& sourceId, const QZStringA& path);

    // context: the QZThread that runs the scan (its stop request cancels an FFmpeg run), or null.
    bool Scan(void* context) override;
    // Whether a new scan would show the photo differently (orientation, shown size, crop). The
    // library's orientation overrides are not reachable from here yet, so none is assumed.
    bool NeedsRescan(LibraryHost* library) override;
    // Also when it has no record at all: every scan of a file source's asset stores one.
    bool NeedsReading(HdrStore* hdr) override;
    // The same with the orientation an adjustment sets for the asset (0: none).
    bool PresentationChanged(int32_t orientationOverride);
    // The size of the file now; negative when it cannot be read.
    int64_t GetFileSize() override;
    QZRefPtr<QZStream> OpenStream(int64_t* size) override;
    // A video's preview is its grabbed first frame; photos decode as every asset's do.
    QZRefPtr<QZPicture> GetPreview(int32_t* orientation, bool thumbnailMode, int32_t boxWidth, int32_t boxHeight,
                                   QZJpegScaleCallback scale, void* scaleArg, QZProgressCallback cancel,
                                   void* cancelArg) override;
    // An empty path text: the path is in the record.
    void WriteExtra(QZValueWriter* writer) override;
    // A non-empty path text replaces the record's path.
    bool ReadExtra(QZValueReader* reader) override;

    // A video's first frame, decoded at a reduced scale that still reaches the wanted size; the
    // orientation to show it in goes to *orientation. Null for photos and on any failure.
    QZRefPtr<QZPicture> GrabVideoPreview(int32_t* orientation, int32_t wantedWidth, int32_t wantedHeight,
                                         QZCancelFunction cancel, const void* cancelArg);

    // The environment of the asset's source list (its FFmpeg path), or null when detached.
    AppEnvironment* GetEnvironment() const;

private:
    QZString GetWidePath() const;
    // The file opened for reading, its size into *size; null when it does not open.
    QZRefPtr<QZFileStream> OpenFile(int64_t* size) const;
    // Scan by the file's format.
    bool ScanFormat(void* context);
    bool ScanJpeg();
    bool ScanImage(QZDateTime lastWrite);
    bool ScanVideo(void* context);
    // Shown size, full size and crop origin from the picture size and an optional crop.
    void SetGeometry(int32_t width, int32_t height, const int32_t* crop);
    // Replaces the asset's item in the list's "hdr" store; false without a store or item.
    bool StoreMetadataItem(MetadataItem* item);
    // The path goes into items only for assets of a File source.
    void SetItemPath(MetadataItem* item) const;
};
