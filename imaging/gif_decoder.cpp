#include "imaging/gif_decoder.h"

#include <algorithm>
#include <cstring>

#include "foundation/memory.h"
#include "foundation/streams.h"
#include "imaging/limits.h"

namespace {

constexpr int kSignatureSize = 6;
constexpr int kScreenDescriptorSize = 7;
constexpr int kImageDescriptorSize = 9;
constexpr uint8_t kExtensionIntroducer = 0x21;  // '!'
constexpr uint8_t kImageSeparator = 0x2C;       // ','
constexpr uint8_t kTrailer = 0x3B;              // ';'
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kColorTableFlag = 0x80;
constexpr uint8_t kInterlaceFlag = 0x40;
constexpr uint8_t kTransparentFlag = 0x01;
constexpr int kMaxColors = 256;

constexpr int kLzwMaxCodes = 4096;
constexpr int kLzwMaxCodeBits = 12;
// The longest string a full table can give, plus the first character of a code not yet in it.
constexpr int kLzwStackSize = kLzwMaxCodes + 1;
// Indices are bytes; a deeper alphabet cannot be stored and marks a damaged file.
constexpr int kLzwMaxMinimumCodeSize = 8;
constexpr int64_t kLzwProgressInterval = 65536;

constexpr int32_t kFrameListFirstCapacity = 8;

// The sub-block buffer, both code tables and the output stack in one block.
struct LzwWork {
    uint8_t block[256];
    uint16_t prefix[kLzwMaxCodes];
    uint8_t suffix[kLzwMaxCodes];
    uint8_t stack[kLzwStackSize];
};

// Reads the GIF either straight from memory or from a stream; memory needs no call per byte.
class GifReader {
public:
    GifReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    explicit GifReader(QZStream* stream) : m_stream(stream) {}

    bool ReadByte(uint8_t* b) { return ReadExact(b, 1); }

    // False when fewer than n bytes are left.
    bool ReadExact(uint8_t* buffer, size_t n) {
        if (!m_stream) {
            if (m_size - m_pos < n) {
                m_pos = m_size;
                return false;
            }
            std::memcpy(buffer, m_data + m_pos, n);
            m_pos += n;
            return true;
        }
        return ReadFromStream(buffer, n);
    }

    // Bytes not read yet; -1 when a stream cannot tell.
    int64_t BytesLeft() const {
        if (!m_stream) return int64_t(m_size - m_pos);
        const int64_t size = m_stream->GetSize64(), position = m_stream->GetPosition64();
        return size < 0 || position < 0 ? -1 : std::max<int64_t>(0, size - position);
    }

    bool ReadUInt16(uint16_t* v) {
        uint8_t b[2];
        if (!ReadExact(b, 2)) return false;
        *v = uint16_t(b[0] | (b[1] << 8));
        return true;
    }

    // Skips sub-blocks up to and including the zero-length terminator; false at the end of data.
    bool SkipSubBlocks() {
        uint8_t length, block[255];
        for (;;) {
            if (!ReadByte(&length)) return false;
            if (length == 0) return true;
            if (!ReadExact(block, length)) return false;
        }
    }

private:
    bool ReadFromStream(uint8_t* buffer, size_t n);

    QZStream* m_stream = nullptr;
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
};

bool SignatureMatches(const uint8_t* s) {
    auto upper = [](uint8_t c) { return uint8_t(c >= 'a' && c <= 'z' ? c - 32 : c); };
    return upper(s[0]) == 'G' && upper(s[1]) == 'I' && upper(s[2]) == 'F' && s[3] == '8' &&
           (s[4] == '7' || s[4] == '9');
}

int ColorTableEntries(uint8_t packed) { return 1 << ((packed & 7) + 1); }

// Reads the signature and the screen descriptor; the global table goes to table (at least 768
// bytes) when given, else it is skipped. Entry count 0 when the file has none.
bool ReadGifHeader(GifReader& in, uint8_t* table, int* entries) {
    uint8_t signature[kSignatureSize], screen[kScreenDescriptorSize];
    *entries = 0;
    if (!in.ReadExact(signature, kSignatureSize) || !SignatureMatches(signature)) return false;
    if (!in.ReadExact(screen, kScreenDescriptorSize)) return false;
    uint8_t packed = screen[4];
    if (!(packed & kColorTableFlag)) return true;
    uint8_t scratch[kMaxColors * 3];
    int n = ColorTableEntries(packed);
    if (!in.ReadExact(table ? table : scratch, size_t(n) * 3)) return false;
    *entries = n;
    return true;
}

// The LZW decoder over the image data that follows the image descriptor.
bool DecodeLzw(uint8_t* out, int64_t total, GifReader& in, QZProgressCallback progress,
               void* argument) {
    uint8_t minimum;
    if (!in.ReadByte(&minimum) || minimum > kLzwMaxMinimumCodeSize) return false;
    auto* work = static_cast<LzwWork*>(QZMemAlloc(sizeof(LzwWork)));
    if (!work) return false;

    const int clear = 1 << minimum;
    const int end = clear + 1;
    int next = clear + 2;
    int codeSize = minimum + 1;
    int mask = (1 << codeSize) - 1;
    int previous = -1;
    uint8_t first = 0;
    for (int i = 0; i < clear; ++i) {
        work->prefix[i] = 0;
        work->suffix[i] = uint8_t(i);
    }

    uint32_t bits = 0;
    int bitCount = 0;
    int blockLength = 0, blockPos = 0;
    bool dataEnded = false;  // the terminator was read, or the data ran out
    int sp = 0;
    int64_t produced = 0;
    int64_t nextProgress = kLzwProgressInterval;
    bool cancelled = false;

    while (produced < total) {
        if (sp > 0) {
            // Strings sit on the stack last character first; pop as many as the image takes.
            int64_t n = std::min<int64_t>(sp, total - produced);
            uint8_t* dst = out + produced;
            for (int64_t i = 0; i < n; ++i) dst[i] = work->stack[--sp];
            produced += n;
            if (progress && produced >= nextProgress) {
                nextProgress = (produced / kLzwProgressInterval + 1) * kLzwProgressInterval;
                if (progress(argument)) {
                    cancelled = true;
                    break;
                }
            }
            continue;
        }
        while (bitCount < codeSize) {
            if (blockPos == blockLength) {
                uint8_t length;
                if (!in.ReadByte(&length) || length == 0 || !in.ReadExact(work->block, length)) {
                    dataEnded = true;
                    break;
                }
                blockLength = length;
                blockPos = 0;
            }
            bits |= uint32_t(work->block[blockPos++]) << bitCount;
            bitCount += 8;
        }
        if (bitCount < codeSize) break;
        int code = int(bits & uint32_t(mask));
        bits >>= codeSize;
        bitCount -= codeSize;

        if (code > next || code == end) break;
        if (code == clear) {
            next = clear + 2;
            codeSize = minimum + 1;
            mask = (1 << codeSize) - 1;
            previous = -1;
            continue;
        }
        if (previous < 0) {
            // Nothing but a literal can follow a reset: every other code is still undefined.
            if (code > clear) break;
            work->stack[sp++] = work->suffix[code];
            previous = code;
            first = uint8_t(code);
            continue;
        }
        const int incoming = code;
        if (code == next) {
            work->stack[sp++] = first;
            code = previous;
        }
        // Entries only ever point at older ones, so the walk ends; the stack bound keeps it so
        // on any input.
        while (code > clear && sp < kLzwStackSize - 1) {
            work->stack[sp++] = work->suffix[code];
            code = work->prefix[code];
        }
        if (code > clear) break;
        first = work->suffix[code];
        work->stack[sp++] = first;
        // A full table without a clear code is a "deferred clear": encoders keep sending codes
        // of the longest width, and the table stays as it is until the clear comes.
        if (next < kLzwMaxCodes) {
            work->prefix[next] = uint16_t(previous);
            work->suffix[next] = first;
            ++next;
            if ((next & mask) == 0 && next < kLzwMaxCodes && codeSize < kLzwMaxCodeBits) {
                ++codeSize;
                mask = (mask << 1) | 1;
            }
        }
        previous = incoming;
    }

    // Leave the reader after this image's data so that a following block can be found.
    if (!dataEnded && !cancelled) {
        uint8_t rest = uint8_t(blockLength - blockPos);
        if (rest == 0 || in.ReadExact(work->block, rest)) in.SkipSubBlocks();
    }
    QZMemFree(work);
    return !cancelled && produced == total;
}

// Destination row of decoded row i of an interlaced image: passes start at rows 0, 4, 2, 1 and
// step 8, 8, 4, 2.
void BuildInterlaceOrder(int32_t* order, int32_t height) {
    static constexpr int32_t kStart[] = {0, 4, 2, 1};
    static constexpr int32_t kStep[] = {8, 8, 4, 2};
    int32_t i = 0;
    for (int pass = 0; pass < 4; ++pass)
        for (int32_t y = kStart[pass]; y < height; y += kStep[pass]) order[i++] = y;
}

// Graphic-control state that stays in force for later images until replaced.
struct GifControl {
    int32_t delay = 0;
    bool hasTransparent = false;
    uint8_t transparent = 0;
};

bool ReadGraphicControl(GifReader& in, GifControl* control) {
    uint8_t length, block[255];
    for (;;) {
        if (!in.ReadByte(&length)) return false;
        if (length == 0) return true;
        if (!in.ReadExact(block, length)) return false;
        if (length >= 4) {
            control->hasTransparent = (block[0] & kTransparentFlag) != 0;
            control->delay = block[1] | (block[2] << 8);
            control->transparent = block[3];
        }
    }
}

struct ImageHeader {
    uint16_t left, top, width, height;
    uint8_t packed;
};

bool ReadImageHeader(GifReader& in, ImageHeader* h) {
    uint8_t d[kImageDescriptorSize];
    if (!in.ReadExact(d, kImageDescriptorSize)) return false;
    h->left = uint16_t(d[0] | (d[1] << 8));
    h->top = uint16_t(d[2] | (d[3] << 8));
    h->width = uint16_t(d[4] | (d[5] << 8));
    h->height = uint16_t(d[6] | (d[7] << 8));
    h->packed = d[8];
    return true;
}

// Decodes one image (the reader just past its ',') into a palette picture.
QZRefPtr<QZPicture> DecodeImage(GifReader& in, const uint8_t* globalTable, int globalEntries,
                                const GifControl& control, ImageHeader* header,
                                QZProgressCallback progress, void* argument) {
    if (!ReadImageHeader(in, header)) return nullptr;
    const int64_t width = header->width, height = header->height;
    const int64_t count = width * height;
    if (count < 1 || count > kQZMaxPicturePixels) return nullptr;

    uint8_t localTable[kMaxColors * 3];
    const uint8_t* table = globalTable;
    int entries = globalEntries;
    if (header->packed & kColorTableFlag) {
        entries = ColorTableEntries(header->packed);
        if (!in.ReadExact(localTable, size_t(entries) * 3)) return nullptr;
        table = localTable;
    }

    // The index block is as big as the picture: a few bytes of data must not claim it.
    const int64_t left = in.BytesLeft();
    if (left >= 0 && count > left * kQZMaxLzwIndicesPerByte) return nullptr;
    auto* indices = static_cast<uint8_t*>(QZMemAlloc(size_t(count)));
    if (!indices) return nullptr;
    QZRefPtr<QZPicture> picture;
    int32_t* order = nullptr;
    const bool interlaced = (header->packed & kInterlaceFlag) != 0;
    bool ok = DecodeLzw(indices, count, in, progress, argument);
    if (ok && interlaced) {
        order = static_cast<int32_t*>(QZMemAlloc(size_t(height) * sizeof(int32_t)));
        ok = order != nullptr;
    }
    if (ok) picture = QZCreatePicture(kQZFormatPalette, int32_t(width), int32_t(height));
    if (picture) {
        if (order) BuildInterlaceOrder(order, int32_t(height));
        const bool transparentCounts =
            control.hasTransparent && std::memchr(indices, control.transparent, size_t(count));
        // Indices past the table show its last entry (255 with no table at all).
        const uint8_t last = uint8_t(entries - 1);
        const bool clamp = entries < kMaxColors;
        for (int64_t y = 0; y < height; ++y) {
            const uint8_t* src = indices + y * width;
            uint8_t* dst = picture->GetRow(order ? order[y] : int32_t(y));
            if (!clamp) {
                std::memcpy(dst, src, size_t(width));
            } else {
                for (int64_t x = 0; x < width; ++x) dst[x] = src[x] > last ? last : src[x];
            }
        }
        QZPicturePalette* palette = picture->AsPalette();
        palette->SetEntriesRGB(entries, table);
        if (transparentCounts) {
            // The entries stay; the format becomes RGBA with the one alpha cleared.
            uint8_t rgba[kMaxColors * 4];
            const int32_t n = palette->EntryCount();
            for (int32_t i = 0; i < n; ++i) std::memcpy(rgba + i * 4, palette->Entry(i), 4);
            palette->SetEntriesRGBA(n, rgba);
            palette->SetEntryAlpha(control.transparent, 0);
        }
        picture->SetSourceKind(kQZSourceGif);
    }
    QZMemFree(order);
    QZMemFree(indices);
    return picture;
}

bool DecodeGif(GifReader& in, QZGifFrameList* frames, QZRefPtr<QZPicture>* picture,
               QZProgressCallback progress, void* argument) {
    uint8_t globalTable[kMaxColors * 3];
    int globalEntries;
    if (!ReadGifHeader(in, globalTable, &globalEntries)) return false;
    GifControl control;
    uint8_t b;
    while (in.ReadByte(&b) && b != kTrailer) {
        if (b == kExtensionIntroducer) {
            uint8_t label;
            if (!in.ReadByte(&label)) break;
            if (label == kGraphicControlLabel) {
                if (!ReadGraphicControl(in, &control)) break;
            } else if (!in.SkipSubBlocks()) {
                break;
            }
        } else if (b == kImageSeparator) {
            ImageHeader header;
            QZRefPtr<QZPicture> image =
                DecodeImage(in, globalTable, globalEntries, control, &header, progress, argument);
            if (!image) return false;
            if (picture) {
                *picture = std::move(image);
                return true;
            }
            if (!frames->AddFrame(image, control.delay, header.left, header.top)) return false;
        }
        // Any other byte between blocks is skipped.
    }
    return picture ? true : frames->GetCount() > 0;
}

bool GifReader::ReadFromStream(uint8_t* buffer, size_t n) {
    return n <= size_t(INT32_MAX) && m_stream->ReadExact(buffer, int32_t(n));
}

}  // namespace

// ---- QZGifFrameList

QZGifFrameList::~QZGifFrameList() {
    for (int32_t i = 0; i < m_count; ++i) m_frames[i].picture->Release();
    QZFreeMemory(m_frames);
}

bool QZGifFrameList::AddFrame(QZPicture* picture, int32_t delay, int32_t left, int32_t top) {
    if (!picture) return false;
    if (m_count == m_capacity) {
        int64_t capacity = m_capacity ? std::max<int64_t>(m_capacity + m_capacity / 2, m_count + 1)
                                      : kFrameListFirstCapacity;
        auto* grown = static_cast<Frame*>(QZMemRealloc(m_frames, size_t(capacity) * sizeof(Frame)));
        if (!grown) return false;
        m_frames = grown;
        m_capacity = int32_t(capacity);
    }
    picture->AddRef();
    if (delay == 0) delay = 1;
    m_frames[m_count++] = {picture, delay, left, top};
    m_totalDelay += delay;
    return true;
}

// ---- entry points

QZRefPtr<QZPicture> QZDecodeGifFromMemory(const uint8_t* data, int32_t size,
                                          QZProgressCallback progress, void* argument) {
    if (!data || size < 1) return nullptr;
    GifReader in(data, size_t(size));
    QZRefPtr<QZPicture> picture;
    if (!DecodeGif(in, nullptr, &picture, progress, argument)) return nullptr;
    return picture;
}

bool QZDecodeGif(QZStream* stream, QZGifFrameList* frames, QZRefPtr<QZPicture>* picture,
                 QZProgressCallback progress, void* argument) {
    if (!stream || (!picture && !frames)) return false;
    GifReader in(stream);
    return DecodeGif(in, frames, picture, progress, argument);
}

bool QZReadGifSize(QZStream* stream, int32_t* width, int32_t* height) {
    *width = 0;
    *height = 0;
    if (!stream) return false;
    GifReader in(stream);
    int entries;
    if (!ReadGifHeader(in, nullptr, &entries)) return false;
    uint8_t b;
    while (in.ReadByte(&b) && b != kTrailer) {
        if (b == kExtensionIntroducer) {
            uint8_t label;
            if (!in.ReadByte(&label) || !in.SkipSubBlocks()) break;
        } else if (b == kImageSeparator) {
            // A field cut off by the end of the data counts as 255.
            uint16_t position, w = 255, h = 255;
            in.ReadUInt16(&position);
            in.ReadUInt16(&position);
            if (!in.ReadUInt16(&w)) w = 255;
            if (!in.ReadUInt16(&h)) h = 255;
            if (w < 1 || h < 1) return false;
            *width = w;
            *height = h;
            return true;
        }
    }
    return true;
}

bool QZDecodeGifLzw(uint8_t* indices, int32_t width, int32_t height, QZStream* stream,
                    QZProgressCallback progress, void* argument) {
    if (!indices || !stream || width < 1 || height < 1) return false;
    GifReader in(stream);
    return DecodeLzw(indices, int64_t(width) * height, in, progress, argument);
}
