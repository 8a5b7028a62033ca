// An asset kind for tests: its file is a string in memory, whose size it may also misreport, and
// every common field is open to the test.
#pragma once

#include <string>

#include "foundation/streams.h"
#include "library/assets/asset.h"

class TestAsset : public Asset {
public:
    explicit TestAsset(AssetOwner* list) : Asset(list) {}

    using Asset::m_captureDate;
    using Asset::m_cropBottom;
    using Asset::m_cropLeft;
    using Asset::m_dateAdded;
    using Asset::m_duration;
    using Asset::m_fileFormat;
    using Asset::m_fileOrientation;
    using Asset::m_fileSize;
    using Asset::m_filled;
    using Asset::m_fullHeight;
    using Asset::m_fullWidth;
    using Asset::m_height;
    using Asset::m_key;
    using Asset::m_latitude;
    using Asset::m_longitude;
    using Asset::m_mediaType;
    using Asset::m_nativeFormat;
    using Asset::m_path;
    using Asset::m_state;
    using Asset::m_utcOffset;
    using Asset::m_width;
    using Asset::m_cameraHash;

    // The file's bytes; the size OpenStream reports (-1: the bytes' own); no file at all.
    std::string file;
    int64_t reportedSize = -1;
    bool missing = false;
    // The answer of Scan.
    bool scanResult = true;

    bool Scan(void*) override { return scanResult; }
    QZRefPtr<QZStream> OpenStream(int64_t* size) override {
        if (missing) return nullptr;
        *size = reportedSize >= 0 ? reportedSize : int64_t(file.size());
        return QZRefPtr<QZStream>(new QZMemoryStream(file.data(), int32_t(file.size())));
    }
    void WriteExtra(QZValueWriter* writer) override { writer->WriteString(QZStringA()); }
    bool ReadExtra(QZValueReader* reader) override {
        QZStringA path = reader->ReadString();
        if (!path.IsEmpty()) m_path = path;
        return !reader->HasError();
    }
};
