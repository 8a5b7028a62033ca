#include "imaging/jpeg_codec.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "foundation/files.h"
#include "foundation/memory.h"
#include "imaging/limits.h"

// libjpeg reports errors by long-jumping back into the function that called setjmp. Those
// functions, and the callbacks libjpeg calls, hold no object with a destructor; what they change
// lives in a job record owned by their caller.

namespace {

// Progress is reported about once per this many bytes of picture rows.
constexpr int64_t kJpegProgressBytes = 65536;
// The most memory libjpeg may take for one image's work arrays (the coefficients of a
// progressive image at full size); a bigger need fails the decode instead of exhausting memory.
constexpr long kJpegMaxWorkBytes = 512L << 20;
// The first block of an encoder-made memory destination is width x height / 2 bytes, but never
// less than this, so that tiny pictures still get a block that can double.
constexpr size_t kJpegMinBlockBytes = 4096;
// A descriptor is read this much at a time: few calls per file, and the block stays in cache
// while the decoder uses it.
constexpr size_t kJpegReadBlockBytes = 64 << 10;
// An encoder-made block must stay within the 32-bit size reported to the caller.
constexpr size_t kJpegMaxBlockBytes = UINT32_MAX;

struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Warnings (corrupt data the library gets past) are counted; nothing is ever printed.
void EmitMessage(j_common_ptr cinfo, int level) {
    if (level < 0) cinfo->err->num_warnings++;
}

void OutputMessage(j_common_ptr) {}

void SetErrorManager(JpegError* err) {
    jpeg_std_error(&err->pub);
    err->pub.error_exit = ErrorExit;
    err->pub.emit_message = EmitMessage;
    err->pub.output_message = OutputMessage;
}

// Rows handed to the library per call between two progress reports.
JDIMENSION RowsPerProgress(int32_t stride) {
    return JDIMENSION(std::max<int64_t>(1, kJpegProgressBytes / std::max(stride, 1)));
}

// ---- decoding

struct DecodeJob {
    jpeg_decompress_struct cinfo;
    JpegError err;
    const QZJpegDecodeOptions* options;
    QZPicture* picture;  // one reference held while decoding
    JSAMPROW* rows;
};

// A new picture with one reference held by the caller, or null.
QZPicture* NewPicture(int32_t format, JDIMENSION width, JDIMENSION height) {
    QZRefPtr<QZPicture> picture = QZCreatePicture(format, int32_t(width), int32_t(height));
    return picture ? picture.Detach() : nullptr;
}

// A source that reads a descriptor a block at a time into a buffer of the decode's own, so that
// a large file is never held whole: what the decoder has used is overwritten by what follows.
struct DescriptorSource {
    jpeg_source_mgr pub;
    int descriptor;
    JOCTET* buffer;
};

void InitDescriptorSource(j_decompress_ptr) {}

boolean FillFromDescriptor(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<DescriptorSource*>(cinfo->src);
    int32_t got = QZReadDescriptor(src->descriptor, src->buffer, int32_t(kJpegReadBlockBytes));
    // A failed read is no end of file: what was not read must not decode as a cut-off photo.
    if (got < 0) ERREXIT(cinfo, JERR_FILE_READ);
    if (got == 0) {
        // As the memory source does at the end of its block: a fake end of image, and a warning.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        got = 2;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = size_t(got);
    return TRUE;
}

void SkipInDescriptor(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<DescriptorSource*>(cinfo->src);
    if (count <= 0) return;
    while (size_t(count) > src->pub.bytes_in_buffer) {
        count -= long(src->pub.bytes_in_buffer);
        FillFromDescriptor(cinfo);
    }
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= size_t(count);
}

void TermDescriptorSource(j_decompress_ptr) {}

void SetDescriptorSource(j_decompress_ptr cinfo, int descriptor) {
    auto* src = static_cast<DescriptorSource*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(DescriptorSource)));
    src->buffer = static_cast<JOCTET*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, kJpegReadBlockBytes));
    src->descriptor = descriptor;
    src->pub.init_source = InitDescriptorSource;
    src->pub.fill_input_buffer = FillFromDescriptor;
    src->pub.skip_input_data = SkipInDescriptor;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = TermDescriptorSource;
    src->pub.next_input_byte = nullptr;
    src->pub.bytes_in_buffer = 0;
    cinfo->src = &src->pub;
}

// The compressed bytes after the headers just read, or -1 when a file that is not a regular
// one cannot tell.
int64_t CompressedBytesLeft(const DecodeJob* job) {
    const int64_t buffered = int64_t(job->cinfo.src->bytes_in_buffer);
    FILE* file = job->options->file;
    if (!file && job->options->descriptor < 0) return buffered;
    const int64_t left = file ? QZBytesLeftInFile(file) : QZBytesLeftInFile(job->options->descriptor);
    return left < 0 ? -1 : buffered + left;
}

// Whether bytes of compressed data can hold every block the frame claims, at the least each
// block can take; the library would fill what is missing, so a few hundred bytes could claim a
// picture of gigabytes.
bool DataCanHoldFrame(const jpeg_decompress_struct* c, int64_t bytes) {
    if (bytes < 0) return true;
    int maxH = 1, maxV = 1;
    for (int i = 0; i < c->num_components; ++i) {
        maxH = std::max(maxH, c->comp_info[i].h_samp_factor);
        maxV = std::max(maxV, c->comp_info[i].v_samp_factor);
    }
    int64_t blocks = 0;
    for (int i = 0; i < c->num_components; ++i) {
        const int64_t width = (int64_t(c->image_width) * c->comp_info[i].h_samp_factor + maxH - 1) / maxH;
        const int64_t height = (int64_t(c->image_height) * c->comp_info[i].v_samp_factor + maxV - 1) / maxV;
        blocks += ((width + DCTSIZE - 1) / DCTSIZE) * ((height + DCTSIZE - 1) / DCTSIZE);
    }
    return bytes * 8 >= blocks * kQZJpegMinBitsPerBlock;
}

bool RunDecode(DecodeJob* job) {
    jpeg_decompress_struct* c = &job->cinfo;
    const QZJpegDecodeOptions& o = *job->options;
    if (setjmp(job->err.jump)) return false;
    jpeg_create_decompress(c);
    c->mem->max_memory_to_use = kJpegMaxWorkBytes;
    if (o.file)
        jpeg_stdio_src(c, o.file);
    else if (o.descriptor >= 0)
        SetDescriptorSource(c, o.descriptor);
    else
        jpeg_mem_src(c, o.data, static_cast<unsigned long>(o.size));
    if (jpeg_read_header(c, TRUE) != JPEG_HEADER_OK) return false;
    if (!DataCanHoldFrame(c, CompressedBytesLeft(job))) return false;

    c->dct_method = JDCT_IFAST;
    uint32_t scale = o.scale;
    if (o.scaleCallback)
        o.scaleCallback(o.scaleArgument, int32_t(c->image_width), int32_t(c->image_height), &scale);
    c->scale_num = (scale >> 8) & 0xFF;
    c->scale_denom = scale & 0xFF;
    if (o.fast) {
        c->do_fancy_upsampling = FALSE;
        c->do_block_smoothing = FALSE;
    }
    if (o.gray)
        c->out_color_space = JCS_GRAYSCALE;
    else if (o.color)
        c->out_color_space = o.fourBytes ? JCS_EXT_RGBX : JCS_RGB;
    else if (o.fourBytes && c->out_color_space == JCS_RGB)
        c->out_color_space = JCS_EXT_RGBX;

    jpeg_start_decompress(c);
    int32_t format = kQZFormatNone;
    if (c->data_precision == 8) {
        if (c->out_color_space == JCS_GRAYSCALE && c->output_components == 1)
            format = kQZFormatGray;
        else if (c->out_color_space == JCS_RGB && c->output_components == 3)
            format = kQZFormatRGB;
        else if (c->out_color_space == JCS_EXT_RGBX && c->output_components == 4)
            format = kQZFormatRGBA;
    }
    if (format == kQZFormatNone) return false;
    const JDIMENSION height = c->output_height;
    if (int64_t(c->output_width) * height > kQZMaxPicturePixels) return false;
    job->picture = NewPicture(format, c->output_width, height);
    if (!job->picture) return false;
    if (format == kQZFormatRGBA && o.fillAlpha)
        std::memset(job->picture->GetBits(), 0xFF, job->picture->ByteSize());
    job->rows = static_cast<JSAMPROW*>(QZMemAlloc(size_t(height) * sizeof(JSAMPROW)));
    if (!job->rows) return false;
    for (JDIMENSION y = 0; y < height; ++y) job->rows[y] = job->picture->GetRow(int32_t(y));

    const JDIMENSION group = o.progress ? RowsPerProgress(job->picture->Stride()) : height;
    JDIMENSION sinceProgress = 0;
    while (c->output_scanline < height) {
        const JDIMENSION want = std::min(group, height - c->output_scanline);
        const JDIMENSION got = jpeg_read_scanlines(c, job->rows + c->output_scanline, want);
        if (got == 0) return false;
        sinceProgress += got;
        if (o.progress && sinceProgress >= group) {
            sinceProgress = 0;
            if (o.progress(o.progressArgument)) return false;
        }
    }
    jpeg_finish_decompress(c);
    return true;
}

// ---- encoding

struct MemoryDestination {
    jpeg_destination_mgr pub;
    size_t blockSize;
    uint8_t* block;
    bool ownsBlock;
};

void InitDestination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<MemoryDestination*>(cinfo->dest);
    if (d->ownsBlock) {
        d->block = static_cast<uint8_t*>(QZMemAlloc(d->blockSize));
        if (!d->block) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    }
    d->pub.next_output_byte = d->block;
    d->pub.free_in_buffer = d->blockSize;
}

// Called with the whole block full.
boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<MemoryDestination*>(cinfo->dest);
    if (!d->ownsBlock || d->blockSize > kJpegMaxBlockBytes / 2) ERREXIT(cinfo, JERR_BUFFER_SIZE);
    const size_t oldSize = d->blockSize;
    auto* grown = static_cast<uint8_t*>(QZMemRealloc(d->block, oldSize * 2));
    if (!grown) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    d->block = grown;
    d->blockSize = oldSize * 2;
    d->pub.next_output_byte = grown + oldSize;
    d->pub.free_in_buffer = oldSize;
    return TRUE;
}

void TermDestination(j_compress_ptr) {}

struct EncodeJob {
    jpeg_compress_struct cinfo;
    JpegError err;
    const QZPicture* picture;
    const QZJpegEncodeOptions* options;
    MemoryDestination* dest;
    uint8_t* rowBuffer;
    JSAMPROW* rows;
};

// One row in the form the compressor takes: grey or RGB bytes, or the alpha as grey.
void ConvertRow(const uint8_t* src, int32_t format, bool alphaAsGray, int32_t width,
                uint8_t* out) {
    if (alphaAsGray) {
        switch (format) {
            case kQZFormatRGBA:
                for (int32_t x = 0; x < width; ++x) out[x] = src[x * 4 + 3];
                return;
            case kQZFormatGrayAlpha:
                for (int32_t x = 0; x < width; ++x) out[x] = src[x * 2 + 1];
                return;
            case kQZFormat16:
                for (int32_t x = 0; x < width; ++x) out[x] = (src[x * 2] & 1) ? 255 : 0;
                return;
            default:  // formats without alpha are opaque
                std::memset(out, 0xFF, size_t(width));
                return;
        }
    }
    switch (format) {
        case kQZFormatRGBA:
            for (int32_t x = 0; x < width; ++x) std::memcpy(out + x * 3, src + x * 4, 3);
            return;
        case kQZFormatGrayAlpha:
            for (int32_t x = 0; x < width; ++x) out[x] = src[x * 2];
            return;
        case kQZFormat16:
            for (int32_t x = 0; x < width; ++x) {
                uint8_t rgba[4];
                QZExpandPixel16(uint16_t(src[x * 2] | (src[x * 2 + 1] << 8)), rgba);
                std::memcpy(out + x * 3, rgba, 3);
            }
            return;
    }
}

bool RunEncode(EncodeJob* job) {
    jpeg_compress_struct* c = &job->cinfo;
    const QZJpegEncodeOptions& o = *job->options;
    const QZPicture& picture = *job->picture;
    const int32_t format = picture.Format();
    if (setjmp(job->err.jump)) return false;
    jpeg_create_compress(c);

    // An alpha picture has nothing but its alpha to give, so it is always one grey component.
    const bool oneComponent = o.alphaAsGray || format == kQZFormatGray ||
                              format == kQZFormatGrayAlpha || format == kQZFormatAlpha;
    const bool direct = (format == kQZFormatRGB && !o.alphaAsGray) ||
                        (format == kQZFormatGray && !o.alphaAsGray) || format == kQZFormatAlpha;
    c->image_width = JDIMENSION(picture.Width());
    c->image_height = JDIMENSION(picture.Height());
    c->input_components = oneComponent ? 1 : 3;
    c->in_color_space = oneComponent ? JCS_GRAYSCALE : JCS_RGB;

    if (o.file) {
        jpeg_stdio_dest(c, o.file);
    } else {
        job->dest = static_cast<MemoryDestination*>(
            (*c->mem->alloc_small)(j_common_ptr(c), JPOOL_PERMANENT, sizeof(MemoryDestination)));
        MemoryDestination* d = job->dest;
        d->pub.init_destination = InitDestination;
        d->pub.empty_output_buffer = EmptyOutputBuffer;
        d->pub.term_destination = TermDestination;
        d->ownsBlock = *o.block == nullptr;
        if (d->ownsBlock) {
            *o.blockSize = 0;
            d->block = nullptr;
            d->blockSize = std::max(kJpegMinBlockBytes,
                                    size_t(int64_t(picture.Width()) * picture.Height() / 2));
        } else {
            d->block = *o.block;
            d->blockSize = *o.blockSize;
        }
        c->dest = &d->pub;
    }

    jpeg_set_defaults(c);
    c->density_unit = 0;
    jpeg_set_quality(c, o.quality, TRUE);
    c->optimize_coding = o.optimize ? TRUE : FALSE;
    c->dct_method = o.fastDct ? JDCT_IFAST : JDCT_ISLOW;
    if (o.progressive) jpeg_simple_progression(c);
    jpeg_start_compress(c, TRUE);

    const JDIMENSION height = c->image_height;
    auto rowAt = [&](JDIMENSION i) {
        return picture.GetRow(int32_t(o.bottomUp ? height - 1 - i : i));
    };
    const JDIMENSION group = o.progress ? RowsPerProgress(picture.Stride()) : height;
    JDIMENSION sinceProgress = 0;
    if (direct) {
        job->rows = static_cast<JSAMPROW*>(QZMemAlloc(size_t(height) * sizeof(JSAMPROW)));
        if (!job->rows) return false;
        for (JDIMENSION i = 0; i < height; ++i) job->rows[i] = rowAt(i);
    } else {
        job->rowBuffer = static_cast<uint8_t*>(
            QZMemAlloc(size_t(c->input_components) * size_t(picture.Width())));
        if (!job->rowBuffer) return false;
    }
    while (c->next_scanline < height) {
        JDIMENSION written;
        if (direct) {
            const JDIMENSION want = std::min(group, height - c->next_scanline);
            written = jpeg_write_scanlines(c, job->rows + c->next_scanline, want);
        } else {
            ConvertRow(rowAt(c->next_scanline), format, o.alphaAsGray, picture.Width(),
                       job->rowBuffer);
            JSAMPROW row = job->rowBuffer;
            written = jpeg_write_scanlines(c, &row, 1);
        }
        if (written == 0) return false;
        sinceProgress += written;
        if (o.progress && sinceProgress >= group) {
            sinceProgress = 0;
            if (o.progress(o.progressArgument)) return false;
        }
    }
    jpeg_finish_compress(c);

    if (MemoryDestination* d = job->dest) {
        const size_t used = d->blockSize - d->pub.free_in_buffer;
        if (d->ownsBlock) {
            d->ownsBlock = false;
            if (o.shrink && d->pub.free_in_buffer > 0) {
                if (auto* shrunk = static_cast<uint8_t*>(QZMemRealloc(d->block, used)))
                    d->block = shrunk;
            }
            *o.block = d->block;
        }
        *o.blockSize = uint32_t(used);
    }
    return true;
}

}  // namespace

QZJpegDecodeOptions::QZJpegDecodeOptions()
    : fast(true),
      color(false),
      gray(false),
      fourBytes(false),
      fillAlpha(false),
      scale(kQZJpegScaleFull),
      file(nullptr),
      descriptor(-1),
      data(nullptr),
      size(0),
      progress(nullptr),
      progressArgument(nullptr),
      scaleCallback(nullptr),
      scaleArgument(nullptr),
      strict(false) {}

QZJpegEncodeOptions::QZJpegEncodeOptions()
    : fastDct(false),
      file(nullptr),
      block(nullptr),
      blockSize(nullptr),
      shrink(false),
      quality(75),
      progressive(true),
      optimize(true),
      bottomUp(false),
      alphaAsGray(false),
      progress(nullptr),
      progressArgument(nullptr) {}

QZRefPtr<QZPicture> QZDecodeJpeg(const QZJpegDecodeOptions& options) {
    if (!options.file && options.descriptor < 0 && (!options.data || options.size < 1)) return nullptr;
    DecodeJob job;
    std::memset(&job.cinfo, 0, sizeof(job.cinfo));
    SetErrorManager(&job.err);
    job.cinfo.err = &job.err.pub;
    job.options = &options;
    job.picture = nullptr;
    job.rows = nullptr;
    const bool ok = RunDecode(&job) && !(options.strict && job.err.pub.num_warnings > 0);
    jpeg_destroy_decompress(&job.cinfo);
    QZFreeMemory(job.rows);
    return QZTakeDecodedPicture(job.picture, ok, kQZSourceJpeg);
}

QZRefPtr<QZPicture> QZDecodeJpegFromMemory(const uint8_t* data, int32_t size,
                                           QZProgressCallback progress, void* argument) {
    QZJpegDecodeOptions options;
    options.data = data;
    options.size = size;
    options.progress = progress;
    options.progressArgument = argument;
    return QZDecodeJpeg(options);
}

bool QZWriteJpeg(const QZPicture* picture, const QZJpegEncodeOptions& options) {
    if (!options.file && (!options.block || !options.blockSize)) return false;
    if (!picture || !picture->IsValid() || picture->Format() == kQZFormatPalette) return false;
    EncodeJob job;
    std::memset(&job.cinfo, 0, sizeof(job.cinfo));
    SetErrorManager(&job.err);
    job.cinfo.err = &job.err.pub;
    job.picture = picture;
    job.options = &options;
    job.dest = nullptr;
    job.rowBuffer = nullptr;
    job.rows = nullptr;
    const bool ok = RunEncode(&job);
    QZFreeMemory(job.rowBuffer);
    QZFreeMemory(job.rows);
    // The destination lives in the compressor's pool: look at it before the pool goes.
    if (job.dest && job.dest->ownsBlock) QZFreeMemory(job.dest->block);
    jpeg_destroy_compress(&job.cinfo);
    return ok;
}

bool QZEncodeJpeg(const QZPicture* picture, const QZJpegEncodeOptions& options) {
    return QZWriteJpeg(picture, options);
}

uint32_t QZChooseJpegScale(int32_t sourceWidth, int32_t sourceHeight, int32_t wantedWidth,
                           int32_t wantedHeight) {
    static constexpr uint32_t kWords[] = {0, 0x108, 0x104, 0x308, 0x102, 0x508, 0x304, 0x708};
    for (int64_t k = 1; k <= 7; ++k) {
        // The scaled size rounded up, as the library computes it.
        if (wantedWidth <= (int64_t(sourceWidth) * k + 7) / 8 ||
            wantedHeight <= (int64_t(sourceHeight) * k + 7) / 8)
            return kWords[k];
    }
    return kQZJpegScaleFull;
}

void PickJpegDecodeScale(void* wanted, int32_t width, int32_t height, uint32_t* scale) {
    const auto* size = static_cast<const int32_t*>(wanted);
    *scale = QZChooseJpegScale(width, height, size[0], size[1]);
}
