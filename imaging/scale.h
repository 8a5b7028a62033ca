// Resampling. The kernels work on raw rows of 1 to 4 bytes per pixel, every byte a channel of its
// own, so they serve RGB, RGBA, Gray and GrayAlpha alike. A source is (width, height, bytes per
// pixel, stride, pixels) and a destination (width, height, stride, pixels), rows from the top.
// Each kernel calls the optional progress callback now and then; true cancels and the kernel
// returns false. Scratch memory comes from the in-house allocator and never outlives a call.
#pragma once

#include <cstdint>

#include "imaging/picture.h"

// A new picture of the wanted size made by halving steps (2 x 2 integer averages) down to less
// than twice the wanted size, then bilinear interpolation. A clone when the size is unchanged.
// Null for an invalid picture, a format other than RGB, RGBA, Gray and GrayAlpha, a bad size,
// exhausted memory or a cancel.
QZRefPtr<QZPicture> QZScalePicture(const QZPicture* picture, int32_t width, int32_t height,
                                   QZProgressCallback progress = nullptr, void* argument = nullptr);
// The same contract, halving down to less than sixteen times the wanted size, then averaging
// areas in 16.16 fixed point.
QZRefPtr<QZPicture> QZScalePictureAveraged(const QZPicture* picture, int32_t width, int32_t height,
                                           QZProgressCallback progress = nullptr,
                                           void* argument = nullptr);

// Rows for the kernels: a source with its bytes per pixel, and a destination that has the same
// bytes per pixel. Strides must hold a row of pixels.
struct QZPixelSource {
    int32_t width;
    int32_t height;
    int32_t bytesPerPixel;
    int32_t stride;
    const uint8_t* bits;
};
struct QZPixelTarget {
    int32_t width;
    int32_t height;
    int32_t stride;
    uint8_t* bits;
};

// The resamplers behind the two scaling calls, halving phase included. False on bad sizes (a
// destination more than 65536 times the source on one side included), exhausted memory or cancel.
bool QZResampleBilinear(const QZPixelSource& source, const QZPixelTarget& destination,
                        QZProgressCallback progress = nullptr, void* argument = nullptr);
bool QZResampleAreaAverage(const QZPixelSource& source, const QZPixelTarget& destination,
                           QZProgressCallback progress = nullptr, void* argument = nullptr);

// Halving kernels: each output byte is the truncated average of one channel over a 2 x 2 block,
// a horizontal pair or a vertical pair; an odd last column or row is dropped. The destination size
// must be the halved size. The destination may be the source memory itself (with a stride no
// larger than the source's): output row r never lies beyond input row 2r.
bool QZHalve2x2(const QZPixelSource& source, const QZPixelTarget& destination,
                QZProgressCallback progress = nullptr, void* argument = nullptr);
bool QZHalveColumns(const QZPixelSource& source, const QZPixelTarget& destination,
                    QZProgressCallback progress = nullptr, void* argument = nullptr);
bool QZHalveRows(const QZPixelSource& source, const QZPixelTarget& destination,
                 QZProgressCallback progress = nullptr, void* argument = nullptr);
