// Builds JPEG files with EXIF blocks (either byte order), XMP packets and the phone app's own
// segments byte by byte, and encodes pictures, for the imaging tests and benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/memory.h"
#include "imaging/jpeg_codec.h"
#include "imaging/jpeg_metadata.h"
#include "imaging/picture.h"

namespace jpegtest {

inline std::string Big16(uint32_t v) { return {char(v >> 8), char(v)}; }
inline std::string Little16(uint32_t v) { return {char(v), char(v >> 8)}; }
inline std::string Little32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// The directories a TiffBuilder fills.
enum Directory { kIfd0 = 0, kExif = 1, kGps = 2, kIfd1 = 3 };

// A TIFF block in either byte order: IFD0 (with pointers to the EXIF and GPS directories when
// they hold entries), then IFD1 with the thumbnail when one is set. Entries are written in the
// order they were added; values over four bytes follow their directory.
class TiffBuilder {
public:
    explicit TiffBuilder(bool bigEndian) : m_big(bigEndian) {}

    std::string U16(uint32_t v) const { return m_big ? Big16(v) : Little16(v); }
    std::string U32(uint32_t v) const { return m_big ? Big16(v >> 16) + Big16(v) : Little16(v) + Little16(v >> 16); }

    // value holds count values in this block's byte order.
    TiffBuilder& Add(Directory dir, uint16_t tag, uint16_t type, uint32_t count, const std::string& value) {
        m_dirs[dir].push_back({tag, type, count, value});
        return *this;
    }
    TiffBuilder& Ascii(Directory dir, uint16_t tag, const std::string& text) {
        return Add(dir, tag, 2, uint32_t(text.size() + 1), text + std::string(1, '\0'));
    }
    TiffBuilder& Short(Directory dir, uint16_t tag, uint16_t v) { return Add(dir, tag, 3, 1, U16(v)); }
    TiffBuilder& Long(Directory dir, uint16_t tag, uint32_t v) { return Add(dir, tag, 4, 1, U32(v)); }
    TiffBuilder& Rationals(Directory dir, uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values) {
        std::string bytes;
        for (const auto& [n, d] : values) bytes += U32(n) + U32(d);
        return Add(dir, tag, 5, uint32_t(values.size()), bytes);
    }
    // Degrees, minutes and seconds (in hundredths) with the reference letter.
    TiffBuilder& GpsCoordinate(bool latitude, uint32_t degrees, uint32_t minutes, uint32_t centiSeconds, char ref) {
        Ascii(kGps, latitude ? 1 : 3, std::string(1, ref));
        return Rationals(kGps, latitude ? 2 : 4, {{degrees, 1}, {minutes, 1}, {centiSeconds, 100}});
    }
    // The thumbnail with IFD1's compression tag (6, JPEG) as cameras write it.
    TiffBuilder& Thumbnail(const std::string& jpeg) {
        m_thumbnail = jpeg;
        return Short(kIfd1, 259, 6);
    }

    std::string Build() const {
        std::vector<Entry> dirs[4] = {m_dirs[0], m_dirs[1], m_dirs[2], m_dirs[3]};
        // Placeholders whose values are known once the layout is.
        if (!dirs[kExif].empty()) dirs[kIfd0].push_back({34665, 4, 1, U32(0)});
        if (!dirs[kGps].empty()) dirs[kIfd0].push_back({34853, 4, 1, U32(0)});
        if (!m_thumbnail.empty()) {
            dirs[kIfd1].push_back({513, 4, 1, U32(0)});
            dirs[kIfd1].push_back({514, 4, 1, U32(uint32_t(m_thumbnail.size()))});
        }
        uint32_t at[4] = {};
        uint32_t next = 8;
        for (int d : {kIfd0, kExif, kGps, kIfd1}) {
            if (dirs[d].empty()) continue;
            at[d] = next;
            next += DirectorySize(dirs[d]);
        }
        uint32_t thumbnailAt = next;
        for (Entry& e : dirs[kIfd0]) {
            if (e.tag == 34665) e.value = U32(at[kExif]);
            if (e.tag == 34853) e.value = U32(at[kGps]);
        }
        for (Entry& e : dirs[kIfd1]) {
            if (e.tag == 513) e.value = U32(thumbnailAt);
        }
        std::string out = m_big ? "MM" : "II";
        out += U16(42) + U32(8);
        for (int d : {kIfd0, kExif, kGps, kIfd1}) {
            if (dirs[d].empty()) continue;
            uint32_t nextDir = d == kIfd0 && !dirs[kIfd1].empty() ? at[kIfd1] : 0;
            out += Directory(dirs[d], at[d], nextDir);
        }
        return out + m_thumbnail;
    }

private:
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        std::string value;
    };
    static uint32_t Padded(size_t n) { return uint32_t((n + 1) & ~size_t(1)); }
    static uint32_t DirectorySize(const std::vector<Entry>& entries) {
        uint32_t size = 2 + 12 * uint32_t(entries.size()) + 4;
        for (const Entry& e : entries) {
            if (e.value.size() > 4) size += Padded(e.value.size());
        }
        return size;
    }
    std::string Directory(const std::vector<Entry>& entries, uint32_t at, uint32_t nextDir) const {
        std::string head = U16(uint32_t(entries.size())), data;
        uint32_t dataAt = at + 2 + 12 * uint32_t(entries.size()) + 4;
        for (const Entry& e : entries) {
            head += U16(e.tag) + U16(e.type) + U32(e.count);
            if (e.value.size() <= 4) {
                head += e.value + std::string(4 - e.value.size(), '\0');
            } else {
                head += U32(dataAt + uint32_t(data.size()));
                data += e.value + std::string(Padded(e.value.size()) - e.value.size(), '\0');
            }
        }
        return head + U32(nextDir) + data;
    }

    bool m_big;
    std::vector<Entry> m_dirs[4];
    std::string m_thumbnail;
};

inline std::string Segment(uint8_t code, const std::string& payload) {
    return std::string{char(0xFF), char(code)} + Big16(uint32_t(payload.size() + 2)) + payload;
}
inline std::string ExifSegment(const std::string& tiff) { return Segment(0xE1, std::string("Exif\0\0", 6) + tiff); }
inline std::string XmpSegment(const std::string& ns, const std::string& packet) {
    return Segment(0xE1, ns + std::string(1, '\0') + packet);
}
// One chunk of an own segment; a non-zero flip is XORed into the stored checksum.
inline std::string OwnChunk(uint16_t number, uint16_t index, const std::string& data, uint32_t flip = 0) {
    uint32_t sum = QZOwnChunkChecksum(number, index, data.data(), int32_t(data.size())) ^ flip;
    return Segment(0xE1, std::string("kelv\0\1", 6) + Little16(number) + Little16(index) + Little32(sum) + data);
}
// An own segment cut into chunks of at most chunkSize bytes, indices counting down to 0.
inline std::string OwnSegment(uint16_t number, const std::string& data, size_t chunkSize) {
    size_t chunks = data.empty() ? 1 : (data.size() + chunkSize - 1) / chunkSize;
    std::string out;
    for (size_t i = 0; i < chunks; ++i)
        out += OwnChunk(number, uint16_t(chunks - 1 - i), data.substr(i * chunkSize, chunkSize));
    return out;
}

// The picture as a JPEG under the options (their block and size are this function's); empty on
// failure.
inline std::string EncodeToString(const QZPicture* picture, QZJpegEncodeOptions options) {
    uint8_t* block = nullptr;
    uint32_t size = 0;
    options.block = &block;
    options.blockSize = &size;
    if (!QZEncodeJpeg(picture, options)) return {};
    std::string out(reinterpret_cast<const char*>(block), size);
    QZFreeMemory(block);
    return out;
}

// The picture as a baseline JPEG (with the encoder's APP0 JFIF segment); empty on failure.
inline std::string EncodeToString(const QZPicture* picture, int32_t quality) {
    QZJpegEncodeOptions options;
    options.quality = quality;
    return EncodeToString(picture, options);
}

// A real baseline JPEG of a small gradient.
inline std::string EncodedImage(int32_t width, int32_t height, int32_t quality = 80) {
    QZRefPtr<QZPicture> picture = QZCreatePicture(kQZFormatRGB, width, height);
    if (!picture) return {};
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = picture->GetRow(y);
        for (int32_t x = 0; x < width; ++x) {
            row[3 * x] = uint8_t(x * 255 / (width > 1 ? width - 1 : 1));
            row[3 * x + 1] = uint8_t(y * 255 / (height > 1 ? height - 1 : 1));
            row[3 * x + 2] = uint8_t((x + y) * 7);
        }
    }
    return EncodeToString(picture.Get(), quality);
}

// SOI, the segments, then everything of the image after its SOI.
inline std::string Jpeg(const std::vector<std::string>& segments, const std::string& image) {
    std::string out = image.substr(0, 2);
    for (const std::string& s : segments) out += s;
    return out + image.substr(2);
}

}  // namespace jpegtest
