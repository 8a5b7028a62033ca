// JPEG decoding and encoding through libjpeg-turbo. Previews are decoded at a reduced DCT scale
// chosen from the wanted size, scaled, and encoded into a memory block.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/refcount.h"
#include "imaging/picture.h"

// May replace the scale word (numerator << 8 | denominator) once the image size is known.
using QZJpegScaleCallback = void (*)(void* argument, int32_t width, int32_t height,
                                     uint32_t* scale);

// Scale words.
inline constexpr uint32_t kQZJpegScaleFull = 0x101;
inline constexpr uint32_t kQZJpegScaleEighth = 0x108;

// What to decode and how; a plain record filled by the caller.
struct QZJpegDecodeOptions {
    QZJpegDecodeOptions();

    bool fast;         // no fancy upsampling and no block smoothing
    bool color;        // RGB output
    bool gray;         // grey output; wins over color
    bool fourBytes;    // RGB output as RGBA pictures (the fourth byte is padding)
    bool fillAlpha;    // with fourBytes: every fourth byte 255
    uint32_t scale;    // numerator << 8 | denominator, 1/8 to 8/8
    FILE* file;        // read from this file when set,
    int descriptor;    // else from this descriptor when not -1 (from its offset, a block at a time),
    const uint8_t* data;  // else from this block
    int32_t size;
    QZProgressCallback progress;
    void* progressArgument;
    QZJpegScaleCallback scaleCallback;
    void* scaleArgument;
    bool strict;       // corrupt data the library would get past (a warning) fails the decode
};

// How to encode and where to; a plain record filled by the caller.
struct QZJpegEncodeOptions {
    QZJpegEncodeOptions();

    bool fastDct;
    FILE* file;            // write to this file when set,
    uint8_t** block;       // else to memory: a null *block makes the encoder allocate (through
    uint32_t* blockSize;   // QZMemAlloc) a block that grows and goes to the caller; a caller's
                           // block is used as it is and cannot grow. *blockSize gets the count.
    bool shrink;           // reallocate an encoder-made block to the bytes used
    int32_t quality;
    bool progressive;
    bool optimize;
    bool bottomUp;         // write the rows from the last to the first
    bool alphaAsGray;      // encode the alpha channel as a one-component grey JPEG
    QZProgressCallback progress;
    void* progressArgument;
};

// A Gray, RGB or RGBA picture, or null (not 8-bit grey or YCbCr/RGB, a library error, no
// memory, a picture above kQZMaxPicturePixels, compressed data too short for the claimed size
// (kQZJpegMinBitsPerBlock), cancel).
QZRefPtr<QZPicture> QZDecodeJpeg(const QZJpegDecodeOptions& options);
QZRefPtr<QZPicture> QZDecodeJpegFromMemory(const uint8_t* data, int32_t size,
                                           QZProgressCallback progress = nullptr,
                                           void* argument = nullptr);

// Encodes RGB, RGBA, Alpha, Gray, GrayAlpha and 16-bit pictures (palette pictures are converted
// by the caller first). False on any error or cancel; an encoder-made block is then freed.
bool QZEncodeJpeg(const QZPicture* picture, const QZJpegEncodeOptions& options);
bool QZWriteJpeg(const QZPicture* picture, const QZJpegEncodeOptions& options);

// The smallest DCT scale k/8 at which the scaled width or height still reaches the wanted one.
uint32_t QZChooseJpegScale(int32_t sourceWidth, int32_t sourceHeight, int32_t wantedWidth,
                           int32_t wantedHeight);
// A scale callback whose argument points to the wanted width and height (two int32_t).
void PickJpegDecodeScale(void* wanted, int32_t width, int32_t height, uint32_t* scale);
