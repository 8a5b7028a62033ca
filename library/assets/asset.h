// Asset: one photo or video of a source's asset list, with what the library knows about it
// without opening its file again. The base carries the common fields, their record form
// (asset_record.h) and what every kind shares; each kind of source supplies its own subclass that
// opens, scans and describes its files (OpenStream, WriteExtra and ReadExtra are theirs).
//
// Fields are written while an asset is made and filled by one thread and read afterwards under
// the library's index lock; they carry no lock of their own. An asset sees its list only as its
// owner (asset_owner.h). Detach cuts the asset from its list (null list, zero key); what needs the
// list then answers null, 0 or false.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/datetime.h"
#include "foundation/refcount.h"
#include "foundation/streams.h"
#include "foundation/strings.h"
#include "foundation/value_codec.h"
#include "imaging/jpeg_codec.h"
#include "imaging/picture.h"
#include "library/asset_id.h"
#include "library/assets/asset_formats.h"
#include "library/assets/asset_owner.h"

class HdrStore;
class DynRecord;
class MetadataItem;
class LibraryHost;
class PhotoSource;
class QZExifTree;
class RenderRequest;

// State word bits.
enum : uint32_t {
    kAssetStateScanFailed = 0x001,
    kAssetStateNoExifDate = 0x002,  // no EXIF date: dated by the file's last-write time
    kAssetStateIphoneCapture = 0x008,
    kAssetStateNoExif = 0x010,
    kAssetStateNoCamera = 0x020,
    kAssetStateFromApp = 0x040,
    kAssetStateLinkText = 0x080,
    kAssetStateTooSmall = 0x200,
    // The merged index leaves out assets with any of these.
    kAssetStateHiddenMask = 0x305,
};

// Filled flags.
constexpr uint32_t kAssetFilled = 0x1;
// The UTC offset field is the offset in minutes plus this; 0 means not known.
constexpr uint16_t kAssetUtcOffsetBias = 1024;

class Asset : public QZMTRefClass {
public:
    // An empty asset of the list (referenced): every field 0 but the file size (-1) and the path
    // (empty).
    explicit Asset(AssetOwner* list);
    ~Asset() override;
    Asset(const Asset&) = delete;
    Asset& operator=(const Asset&) = delete;

    // Drops the list reference and zeroes the key.
    virtual void Detach();
    // Reads the asset's file into its fields; the context is the kind's (a cancel argument).
    virtual bool Scan(void* context);
    // Copies the common fields of other, but the media type, the key and the list; sets filled
    // bit 0 and answers false.
    virtual bool CopyFrom(const Asset& other);
    // Whether a new scan would change how the asset is shown (the library's adjustments may
    // decide the orientation); false in the base.
    virtual bool NeedsRescan(LibraryHost* library);
    // Whether this stored asset must be read again rather than copied into a new scan of its
    // unchanged file: its last scan failed (the file may be readable now), or its metadata record
    // is not in hdr (a damaged store was started anew). hdr null: records are not looked at.
    virtual bool NeedsReading(HdrStore* hdr);
    // The asset's picture decoded for a box of boxWidth x boxHeight, the crop applied; the
    // orientation the picture is stored in goes to *orientation. The base decodes what
    // LoadPreviewSource gives: a JPEG through the scale callback (which picks the DCT scale from
    // the picture's size), a PNG or a GIF whole. Null on failure or cancel (the cancel test is
    // also handed to the decoders). thumbnailMode and the box go on to LoadPreviewSource.
    virtual QZRefPtr<QZPicture> GetPreview(int32_t* orientation, bool thumbnailMode, int32_t boxWidth,
                                           int32_t boxHeight, QZJpegScaleCallback scale, void* scaleArg,
                                           QZProgressCallback cancel, void* cancelArg);
    virtual int64_t GetFileSize() { return m_fileSize; }
    // The file's bytes as a stream, its size into *size (-1 when not known); null when it cannot
    // be opened.
    virtual QZRefPtr<QZStream> OpenStream(int64_t* size) = 0;
    // The bytes a preview is made from, with their format (kAssetFormat*), the orientation they
    // are stored in and the picture's size. The base reads the whole file (1 to 2^31 - 1 bytes,
    // exactly) and answers the file format, the orientation in effect and the asset's size; it
    // ignores thumbnailMode and the box, which kinds that keep smaller previews use to choose
    // one. False when nothing could be read.
    virtual bool LoadPreviewSource(QZByteBuffer* bytes, uint32_t* format, int32_t* orientation, int32_t* width,
                                   int32_t* height, bool thumbnailMode, int32_t boxWidth, int32_t boxHeight);
    // Fills the request's results (render_request.h). The base serves assets whose file holds
    // the picture; it takes no lock of the library, so the caller finds the asset under the
    // index lock, keeps a reference and renders after releasing it. False when the request is
    // refused (a size of 0 or less, or past the caps) or a step that cannot stand in fails; the
    // results then hold what the completed steps put there.
    virtual bool Render(RenderRequest* request, QZProgressCallback cancel, void* cancelArg);
    // The kind's own part of its assets.db entry, and its reading back.
    virtual void WriteExtra(QZValueWriter* writer) = 0;
    virtual bool ReadExtra(QZValueReader* reader) = 0;

    // The record (asset_record.h): WriteRecord appends it with the whole path or, with nameOnly,
    // the file name only (forPeer: as a peer is shown it); ReadRecord fills the common fields,
    // false only for a short head.
    void WriteRecord(QZValueWriter* writer, bool nameOnly, bool forPeer = false) const;
    bool ReadRecord(QZValueReader* reader);
    // The assets.db entry: the record with the whole path, the hdr record id, the kind's extra.
    void WriteListEntry(QZValueWriter* writer);
    // Reads that entry back and marks the asset prepared; false when the head is short or the
    // reader ran past its end.
    bool ReadListEntry(QZValueReader* reader);

    // Runs Scan; a failed scan sets state bit 0x001, one that works clears it. A non-zero
    // dateAdded is stored. Sets filled bit 0. Returns the scan's answer.
    bool Prepare(void* context, uint32_t dateAdded);
    // Replaces the list reference (the new one is taken before the old is let go).
    void SetList(AssetOwner* list);
    AssetOwner* GetList() const { return m_list.Get(); }
    // The source of the list, or null when detached; its type number, 0 when detached.
    PhotoSource* GetSource() const;
    uint32_t GetSourceKind() const;

    // The whole file, read through OpenStream: 1 to 2^31 - 1 bytes, read exactly; null for a
    // stream that does not open, an empty or too large file or a short read.
    QZRefPtr<QZBlock> ReadFileBlock();
    // The same into a buffer (emptied first, and left empty on failure).
    bool ReadWholeFile(QZByteBuffer* out);

    // The asset's record in its list's dynamic-data store, or null (none yet, no store, detached).
    // The create form makes the record when missing.
    QZRefPtr<DynRecord> FindDynRecord();
    QZRefPtr<DynRecord> GetOrCreateDynRecord();
    // The entry of the photo service: runs Render.
    bool RenderPreview(RenderRequest* request, QZProgressCallback cancel = nullptr, void* cancelArg = nullptr);
    // Encodes the picture as the asset's thumbnail (quality 60) and keeps it with the picture's
    // size and that orientation (SetThumbnail). False when encoding or keeping fails.
    bool MakeThumbnail(const QZPicture* picture, uint32_t orientation, QZProgressCallback cancel = nullptr,
                       void* cancelArg = nullptr);
    // Keeps a photo's EXIF thumbnail as its thumbnail when it decodes as a JPEG at least 128
    // wide and below 256 high whose shape is within 3% of the picture's (width x height).
    bool UseExifThumbnail(int32_t width, int32_t height, uint32_t orientation, const QZByteBuffer& bytes);
    // The asset's "hdr" record as stored into out (emptied first); false without one.
    bool ReadHdrData(QZByteBuffer* out);

    // Keeps an encoded thumbnail of width x height in that orientation: into the "thumbs" store
    // and the asset's dynamic record while the list is active (the previous thumbnail is
    // removed), else queued on the list until it is. False when it could not be stored.
    bool SetThumbnail(const QZByteBuffer& bytes, int32_t width, int32_t height, uint32_t orientation);
    // Replaces the asset's metadata item in its list's "hdr" store and keeps the new record id;
    // false without an item or a store, or when storing fails (the id is then 0).
    bool StoreMetadataItem(const MetadataItem* item);
    // The low 16 bits of XXH32 over the camera texts of IFD0 (Make, Model, Software,
    // ImageDescription); 0 without a tree.
    void SetCameraHash(const QZExifTree* tree);
    // A PNG whose size is that of a phone or tablet screen.
    bool IsScreenshot() const;

    uint32_t GetMediaType() const { return m_mediaType; }
    uint32_t GetFileFormat() const { return m_fileFormat; }
    uint32_t GetNativeFormat() const { return m_nativeFormat; }
    uint32_t GetState() const { return m_state; }
    // Whether the last scan failed because the file could not be opened or read (no permission,
    // an I/O error), as against content that did not read as a picture. Not stored: a stored
    // asset whose scan failed is read again, which sets it anew; CopyFrom keeps it.
    bool IsUnreadable() const { return m_unreadable; }
    uint16_t GetCameraHash() const { return m_cameraHash; }
    const QZUuid& GetKey() const { return m_key; }
    const QZStringA& GetPath() const { return m_path; }
    uint32_t GetFilled() const { return m_filled; }
    int32_t GetWidth() const { return m_width; }
    int32_t GetHeight() const { return m_height; }
    int32_t GetFullWidth() const { return m_fullWidth; }
    int32_t GetFullHeight() const { return m_fullHeight; }
    // The crop's origin in the whole picture: x from the left edge, y from the bottom edge.
    int32_t GetCropLeft() const { return m_cropLeft; }
    int32_t GetCropBottom() const { return m_cropBottom; }
    uint32_t GetDuration() const { return m_duration; }
    int32_t GetFileOrientation() const { return m_fileOrientation; }
    int32_t GetOrientation() const { return m_orientation; }
    QZDateTime GetCaptureDate() const { return m_captureDate; }
    uint16_t GetUtcOffset() const { return m_utcOffset; }
    uint32_t GetDateAdded() const { return m_dateAdded; }
    int32_t GetLongitude() const { return m_longitude; }
    int32_t GetLatitude() const { return m_latitude; }
    const AssetId& GetId() const { return m_id; }
    // The merged index completes the id of the copy it keeps.
    AssetId& GetMutableId() { return m_id; }
    uint32_t GetHdrRecordId() const { return m_hdrRecordId; }
    // The asset's position in its list as of the list's last numbering (its save), or -1.
    int32_t GetListIndex() const { return m_listIndex; }
    void SetListIndex(int32_t index) { m_listIndex = index; }

    // The orientation in effect, which an adjustment may set.
    void SetOrientation(int32_t orientation) { m_orientation = orientation; }
    void SetId(const AssetId& id) { m_id = id; }
    void SetHdrRecordId(uint32_t id) { m_hdrRecordId = id; }
    void SetDateAdded(uint32_t seconds) { m_dateAdded = seconds; }

protected:
    friend struct AssetRecord;

    // The steps of Render that make the picture and the aspect crop.
    bool RenderPicture(RenderRequest* request, QZProgressCallback cancel, void* cancelArg);
    bool RenderAspectCrop(RenderRequest* request, QZProgressCallback cancel, void* cancelArg);

    // The pixel size the screenshot test uses: the whole picture when a crop applies, else the
    // shown size. Kinds that know the size the phone reported answer that.
    virtual void GetScreenshotTestSize(int32_t* width, int32_t* height) const;

    QZRefPtr<AssetOwner> m_list;
    uint32_t m_mediaType = 0;
    uint32_t m_fileFormat = 0;
    uint32_t m_nativeFormat = 0;
    uint32_t m_state = 0;
    bool m_unreadable = false;
    uint16_t m_cameraHash = 0;
    QZUuid m_key;
    QZStringA m_path;
    uint32_t m_filled = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_fullWidth = 0;
    int32_t m_fullHeight = 0;
    int32_t m_cropLeft = 0;
    int32_t m_cropBottom = 0;
    uint32_t m_duration = 0;
    int32_t m_fileOrientation = 0;
    int32_t m_orientation = 0;
    QZDateTime m_captureDate;
    uint16_t m_utcOffset = 0;
    uint32_t m_dateAdded = 0;
    int32_t m_longitude = 0;
    int32_t m_latitude = 0;
    int64_t m_fileSize = -1;
    AssetId m_id;
    uint32_t m_hdrRecordId = 0;
    int32_t m_listIndex = -1;
};

// Which of two equal assets stays in the merged index: above 0 when a is preferred, below 0 when
// b is, 0 when neither (the one already there stays). Lower source types win, then the wider
// picture, then the larger B field, then the larger D field.
int32_t ChooseDuplicateKeeper(const Asset* a, const Asset* b);

// The asset's crop applied to a picture decoded from its file (at full size or scaled): null
// when the crop leaves nothing; the picture itself when the asset has no crop.
QZRefPtr<QZPicture> CropToAsset(const Asset& asset, QZRefPtr<QZPicture> picture);

// Current UTC time in whole seconds since 2000-01-01, the date-added stamp.
uint32_t GetSecondsSince2000();

// The crop of an XMP adjustment packet (Apple's adjustment settings 1.0): left, top, width and
// height from aas:AffineX, aas:AffineY, aas:CropW and aas:CropH; false when the namespace or a
// value is missing or a value is not a whole number of at most 10 characters.
bool ReadXmpCrop(const QZStringA& packet, int32_t out[4]);
