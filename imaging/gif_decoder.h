// GIF87a and GIF89a decoding into palette pictures, with our own LZW decoder. The library asks
// for the first image; the frame-list mode collects every image of an animation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/refcount.h"
#include "imaging/picture.h"

class QZStream;

// The images of an animated GIF with their delays and offsets. Holds one reference on each
// frame's picture.
class QZGifFrameList : public QZMTRefClass {
public:
    struct Frame {
        QZPicture* picture;
        int32_t delay;  // hundredths of a second, at least 1
        int32_t left;
        int32_t top;
    };

    QZGifFrameList() = default;
    ~QZGifFrameList() override;
    QZGifFrameList(const QZGifFrameList&) = delete;
    QZGifFrameList& operator=(const QZGifFrameList&) = delete;

    // Appends a frame (a delay of 0 counts as 1). False for a null picture or when memory runs
    // out; the list is then unchanged and holds no reference for the frame.
    bool AddFrame(QZPicture* picture, int32_t delay, int32_t left, int32_t top);

    int32_t GetCount() const { return m_count; }
    const Frame& GetFrame(int32_t index) const { return m_frames[index]; }
    // The sum of every frame's delay.
    int64_t GetTotalDelay() const { return m_totalDelay; }

private:
    Frame* m_frames = nullptr;
    int32_t m_count = 0;
    int32_t m_capacity = 0;
    int64_t m_totalDelay = 0;
};

// With a picture holder: decodes the first image into a palette picture and hands it over (true
// with an empty holder when the stream ends before any image). An image above
// kQZMaxPicturePixels, or one the rest of the data cannot hold (kQZMaxLzwIndicesPerByte, when
// the stream knows its size), fails before its index block is allocated. With a null holder: appends every
// image to the frame list and succeeds when at least one frame was added.
bool QZDecodeGif(QZStream* stream, QZGifFrameList* frames, QZRefPtr<QZPicture>* picture,
                 QZProgressCallback progress, void* argument);

// The first image of a GIF held in memory, or null.
QZRefPtr<QZPicture> QZDecodeGifFromMemory(const uint8_t* data, int32_t size,
                                          QZProgressCallback progress, void* argument);

// The size of the first image without decoding it. Width and height are 0 on failure and when
// the stream ends before any image (which still counts as success).
bool QZReadGifSize(QZStream* stream, int32_t* width, int32_t* height);

// Decodes one image's LZW data (minimum code size byte, then the sub-blocks) into width x height
// index bytes; true only when every index came. The stream is left after the image's data.
bool QZDecodeGifLzw(uint8_t* indices, int32_t width, int32_t height, QZStream* stream,
                    QZProgressCallback progress, void* argument);
