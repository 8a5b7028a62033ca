/*
 * Turns pictures between the eight EXIF orientations by moving whole pixels, each handled as an
 * opaque block of one to four bytes chosen from the picture's bytes per pixel. Mirroring, the half
 * turn and flipping rearrange the pixels inside the picture itself. The transposing orientations 5
 * to 8 need swapped dimensions, so they fill a new picture by reading, for each destination pixel,
 * the source pixel it comes from.
 */
#include "imaging/orientation.h"

#include <algorithm>
#include <cstring>

namespace {

enum : int32_t {
    kUpright = 1,
    kMirrored = 2,
    kHalfTurn = 3,
    kFlipped = 4,
    kTransposed = 5,
    kQuarterClockwise = 6,
    kTransverse = 7,
    kQuarterCounterClockwise = 8,
};

// A pixel as B bytes copied as one value, so std::reverse and std::swap keep its channels in
// order.
template <int B>
struct Pixel {
    uint8_t bytes[B];
};

template <int B>
Pixel<B>* RowOf(QZPicture* p, int32_t y) {
    return reinterpret_cast<Pixel<B>*>(p->GetRow(y));
}

template <int B>
void Mirror(QZPicture* p) {
    for (int32_t y = 0; y < p->Height(); ++y) std::reverse(RowOf<B>(p, y), RowOf<B>(p, y) + p->Width());
}

template <int B>
void TurnHalf(QZPicture* p) {
    const int32_t w = p->Width();
    for (int32_t top = 0, bottom = p->Height() - 1; top < bottom; ++top, --bottom) {
        Pixel<B>* a = RowOf<B>(p, top);
        Pixel<B>* b = RowOf<B>(p, bottom);
        // Pixel x of the upper row trades places with pixel w - 1 - x of the lower one, which
        // turns both rows by half at once.
        for (int32_t x = 0; x < w; ++x) std::swap(a[x], b[w - 1 - x]);
    }
    // With an odd height the middle row has no partner and only needs reversing: height 5 pairs
    // rows 0/4 and 1/3 and reverses row 2.
    if (p->Height() % 2) {
        Pixel<B>* middle = RowOf<B>(p, p->Height() / 2);
        std::reverse(middle, middle + w);
    }
}

void Flip(QZPicture* p) {
    // Only width times bytes per pixel are swapped per row, so the stride padding stays where it
    // is.
    const size_t n = size_t(p->Width()) * size_t(p->BytesPerPixel());
    for (int32_t top = 0, bottom = p->Height() - 1; top < bottom; ++top, --bottom)
        std::swap_ranges(p->GetRow(top), p->GetRow(top) + n, p->GetRow(bottom));
}

// Destination pixel (x, y) of an H-wide, W-high picture from the source, W x H.
template <int B>
void Turn(const QZPicture* source, QZPicture* out, int32_t orientation) {
    const int32_t w = source->Width();
    const int32_t h = source->Height();
    for (int32_t y = 0; y < out->Height(); ++y) {
        Pixel<B>* d = RowOf<B>(out, y);
        for (int32_t x = 0; x < out->Width(); ++x) {
            int32_t sx, sy;
            switch (orientation) {
                case kTransposed: sx = y; sy = x; break;
                case kQuarterClockwise: sx = y; sy = h - 1 - x; break;
                // With a 3 x 2 source and orientation 6, destination (0, 0) reads source (0, 1),
                // the bottom-left pixel, so the left column becomes the top row.
                case kTransverse: sx = w - 1 - y; sy = h - 1 - x; break;
                default: sx = w - 1 - y; sy = x; break;
            }
            d[x] = reinterpret_cast<const Pixel<B>*>(source->GetRow(sy))[sx];
        }
    }
}

template <int B>
QZRefPtr<QZPicture> Orient(QZPicture* p, int32_t orientation) {
    switch (orientation) {
        case kMirrored: Mirror<B>(p); return p;
        case kHalfTurn: TurnHalf<B>(p); return p;
        case kFlipped: Flip(p); return p;
        default: break;
    }
    QZRefPtr<QZPicture> out = QZCreatePicture(p->Format(), p->Height(), p->Width());
    if (!out) return nullptr;
    Turn<B>(p, out, orientation);
    out->CopyMetadataFrom(*p);
    if (const QZPicturePalette* palette = p->AsPalette()) out->AsPalette()->CopyPaletteFrom(*palette);
    return out;
}

}  // namespace

QZRefPtr<QZPicture> QZApplyOrientation(QZPicture* picture, int32_t orientation) {
    if (!picture || !picture->IsValid()) return nullptr;
    if (orientation < kMirrored || orientation > kQuarterCounterClockwise) return picture;
    switch (picture->BytesPerPixel()) {
        case 1: return Orient<1>(picture, orientation);
        case 2: return Orient<2>(picture, orientation);
        case 3: return Orient<3>(picture, orientation);
        // Any other pixel size is moved as four bytes.
        default: return Orient<4>(picture, orientation);
    }
}

QZRefPtr<QZPicture> QZRotateUpright(QZPicture* picture, int32_t orientation) {
    if (!picture || orientation > kQuarterCounterClockwise) return picture;
    // Orientations 6 and 8 undo each other and every other one is its own inverse, so only these
    // two are swapped.
    if (orientation == kQuarterClockwise) orientation = kQuarterCounterClockwise;
    else if (orientation == kQuarterCounterClockwise) orientation = kQuarterClockwise;
    return QZApplyOrientation(picture, orientation);
}
