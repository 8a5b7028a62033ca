#include "imaging/png_decoder.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "foundation/files.h"
#include "foundation/memory.h"
#include "foundation/streams.h"
#include "imaging/limits.h"

// libpng reports errors by long-jumping back into the function that called setjmp. The functions
// here that call setjmp, and every callback libpng calls, hold no object with a destructor, and
// everything they change lives in a job record owned by their caller.

namespace {

// The widest and highest image libpng may accept; about its own default, and it keeps libpng's
// row buffers (8 bytes a pixel at 16-bit RGBA) small.
constexpr uint32_t kPngMaxSide = 1u << 20;
// The largest ancillary chunk libpng may allocate for.
constexpr png_alloc_size_t kPngMaxChunkBytes = 8u << 20;
// Progress is reported about once per this many bytes of picture rows.
constexpr int64_t kPngProgressBytes = 65536;

struct PngJob {
    png_structp png = nullptr;
    png_infop info = nullptr;
    FILE* file = nullptr;
    QZStream* stream = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    QZProgressCallback progress = nullptr;
    void* argument = nullptr;
    QZPicture* picture = nullptr;  // one reference held while decoding
    png_bytep* rows = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

[[noreturn]] void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

void ReadFromMemory(png_structp png, png_bytep out, png_size_t count) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    if (count > job->size - job->pos) png_error(png, "short data");
    std::memcpy(out, job->data + job->pos, count);
    job->pos += count;
}

void ReadFromFile(png_structp png, png_bytep out, png_size_t count) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    if (std::fread(out, 1, count, job->file) != count) png_error(png, "short read");
}

void ReadFromStream(png_structp png, png_bytep out, png_size_t count) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    if (count > size_t(INT32_MAX) || !job->stream->ReadExact(out, int32_t(count)))
        png_error(png, "short read");
}

bool CreateReader(PngJob* job) {
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (!job->png) return false;
    job->info = png_create_info_struct(job->png);
    if (!job->info) return false;
    png_set_user_limits(job->png, kPngMaxSide, kPngMaxSide);
    png_set_chunk_malloc_max(job->png, kPngMaxChunkBytes);
    png_rw_ptr read = job->file ? ReadFromFile : job->stream ? ReadFromStream : ReadFromMemory;
    png_set_read_fn(job->png, job, read);
    return true;
}

void DestroyReader(PngJob* job) {
    if (job->png) png_destroy_read_struct(&job->png, job->info ? &job->info : nullptr, nullptr);
    job->png = nullptr;
    job->info = nullptr;
}

// A new picture with one reference held by the caller, or null.
QZPicture* NewPicture(int32_t format, uint32_t width, uint32_t height) {
    QZRefPtr<QZPicture> picture = QZCreatePicture(format, int32_t(width), int32_t(height));
    return picture ? picture.Detach() : nullptr;
}

int32_t FormatOfColorType(int colorType) {
    switch (colorType) {
        case PNG_COLOR_TYPE_GRAY: return kQZFormatGray;
        case PNG_COLOR_TYPE_RGB: return kQZFormatRGB;
        case PNG_COLOR_TYPE_PALETTE: return kQZFormatPalette;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return kQZFormatGrayAlpha;
        case PNG_COLOR_TYPE_RGB_ALPHA: return kQZFormatRGBA;
        default: return kQZFormatNone;
    }
}

void SetPalette(PngJob* job) {
    png_colorp plte = nullptr;
    int count = 0;
    png_bytep trans = nullptr;
    int transCount = 0;
    png_get_PLTE(job->png, job->info, &plte, &count);
    png_get_tRNS(job->png, job->info, &trans, &transCount, nullptr);
    count = std::min(count, QZPicturePalette::kMaxEntries);
    uint8_t entries[QZPicturePalette::kMaxEntries * 4];
    for (int i = 0; i < count; ++i) {
        entries[i * 4 + 0] = plte[i].red;
        entries[i * 4 + 1] = plte[i].green;
        entries[i * 4 + 2] = plte[i].blue;
        entries[i * 4 + 3] = trans && i < transCount ? trans[i] : 255;
    }
    QZPicturePalette* palette = job->picture->AsPalette();
    palette->SetEntriesRGBA(count, entries);
    palette->ReduceEntryFormat();
}

// The bytes after what libpng has read so far, or -1 when a file that is not a regular one
// cannot tell.
int64_t BytesLeft(const PngJob* job) {
    if (!job->file) return int64_t(job->size - job->pos);
    return QZBytesLeftInFile(job->file);
}

// Whether the rest of the file can inflate to the rows the header claims (a filter byte and
// the packed samples of each row); libpng would only find out after the picture was made.
bool DataCanHoldImage(const PngJob* job, int bitDepth) {
    const int64_t left = BytesLeft(job);
    if (left < 0) return true;
    const int64_t rowBits = int64_t(job->width) * png_get_channels(job->png, job->info) * bitDepth;
    const int64_t raw = int64_t(job->height) * (1 + (rowBits + 7) / 8);
    return raw <= left * kQZMaxDeflateRatio;
}

// The decode proper; false on any libpng error, a bad image or cancel.
bool RunDecode(PngJob* job) {
    if (setjmp(png_jmpbuf(job->png))) return false;
    png_read_info(job->png, job->info);
    job->width = png_get_image_width(job->png, job->info);
    job->height = png_get_image_height(job->png, job->info);
    const int bitDepth = png_get_bit_depth(job->png, job->info);
    const int colorType = png_get_color_type(job->png, job->info);
    const int32_t format = FormatOfColorType(colorType);
    if (format == kQZFormatNone) return false;
    if (int64_t(job->width) * job->height > kQZMaxPicturePixels) return false;
    if (!DataCanHoldImage(job, bitDepth)) return false;

    if (bitDepth == 16) png_set_strip_16(job->png);
    if (bitDepth < 8) png_set_packing(job->png);
    // Only the sample depth is expanded: png_set_expand would also turn a grey tRNS chunk into
    // an alpha channel, two bytes a pixel in a one-byte picture.
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(job->png);
    const int passes = png_set_interlace_handling(job->png);
    png_read_update_info(job->png, job->info);

    job->picture = NewPicture(format, job->width, job->height);
    if (!job->picture) return false;
    const size_t rowBytes = png_get_rowbytes(job->png, job->info);
    const int32_t stride = job->picture->Stride();
    if (rowBytes != size_t(job->width) * size_t(job->picture->BytesPerPixel()) ||
        rowBytes > size_t(stride))
        return false;

    job->rows = static_cast<png_bytep*>(QZMemAlloc(size_t(job->height) * sizeof(png_bytep)));
    if (!job->rows) return false;
    for (uint32_t y = 0; y < job->height; ++y) job->rows[y] = job->picture->GetRow(int32_t(y));

    if (format == kQZFormatPalette) {
        png_read_image(job->png, job->rows);
        SetPalette(job);
        return true;
    }
    const uint32_t group =
        job->progress ? uint32_t(std::max<int64_t>(1, kPngProgressBytes / stride)) : job->height;
    for (int pass = 0; pass < passes; ++pass) {
        for (uint32_t y = 0; y < job->height;) {
            const uint32_t n = std::min(group, job->height - y);
            png_read_rows(job->png, job->rows + y, nullptr, n);
            y += n;
            if (job->progress && job->progress(job->argument)) return false;
        }
    }
    return true;
}

bool RunReadHeader(PngJob* job) {
    if (setjmp(png_jmpbuf(job->png))) return false;
    png_read_info(job->png, job->info);
    job->width = png_get_image_width(job->png, job->info);
    job->height = png_get_image_height(job->png, job->info);
    return true;
}

}  // namespace

QZRefPtr<QZPicture> QZDecodePng(FILE* file, const uint8_t* data, int32_t size,
                                QZProgressCallback progress, void* argument) {
    if (!file && (!data || size < 1)) return nullptr;
    PngJob job;
    job.file = file;
    job.data = data;
    job.size = file ? 0 : size_t(size);
    job.progress = progress;
    job.argument = argument;
    const bool ok = CreateReader(&job) && RunDecode(&job);
    DestroyReader(&job);
    QZFreeMemory(job.rows);
    return QZTakeDecodedPicture(job.picture, ok, kQZSourcePng);
}

QZRefPtr<QZPicture> QZDecodePngFromMemory(const uint8_t* data, int32_t size,
                                          QZProgressCallback progress, void* argument) {
    return QZDecodePng(nullptr, data, size, progress, argument);
}

bool QZReadPngHeader(QZStream* stream, const uint8_t* data, int32_t size, int32_t* width,
                     int32_t* height) {
    *width = 0;
    *height = 0;
    if (!stream && (!data || size < 1)) return false;
    PngJob job;
    job.stream = stream;
    job.data = data;
    job.size = stream ? 0 : size_t(size);
    const bool ok = CreateReader(&job) && RunReadHeader(&job);
    DestroyReader(&job);
    if (!ok) return false;
    *width = int32_t(job.width);
    *height = int32_t(job.height);
    return true;
}

bool QZReadPngSize(QZStream* stream, int32_t* width, int32_t* height) {
    *width = 0;
    *height = 0;
    return stream && QZReadPngHeader(stream, nullptr, 0, width, height);
}
