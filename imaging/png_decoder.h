// PNG decoding through libpng: grey, grey with alpha, RGB and RGBA become 8-bit pictures of those
// formats and palette images palette pictures; 16-bit samples are cut to 8 bits. Transparency
// chunks of grey and RGB images are not applied (the pictures keep their format).
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/refcount.h"
#include "imaging/picture.h"

class QZStream;

// Decodes from the file when one is given, else from the memory block. Null on any error, on
// cancel through the progress callback, for an image above kQZMaxPicturePixels and for one
// whose data is too short to inflate to its size (kQZMaxDeflateRatio).
QZRefPtr<QZPicture> QZDecodePng(FILE* file, const uint8_t* data, int32_t size,
                                QZProgressCallback progress, void* argument);
QZRefPtr<QZPicture> QZDecodePngFromMemory(const uint8_t* data, int32_t size,
                                          QZProgressCallback progress = nullptr,
                                          void* argument = nullptr);

// Reads the image size from the header of a stream, or of the memory block when no stream is
// given. Width and height are 0 unless it succeeds.
bool QZReadPngHeader(QZStream* stream, const uint8_t* data, int32_t size, int32_t* width,
                     int32_t* height);
bool QZReadPngSize(QZStream* stream, int32_t* width, int32_t* height);
