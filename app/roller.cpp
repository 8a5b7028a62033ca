/*
 * Spins a picture as a busy indicator. SetPicture or LoadPicture prepares the picture once. Start
 * and Stop run a GLib timer that only asks for repaints, and OnPaint renders the frame for the
 * current running time into a back buffer of the control's size. The angle comes from the clock,
 * not from a count of frames, so late timer ticks do not slow the turn.
 */
#include "app/roller.h"

#include <glib.h>

#include <cmath>
#include <cstring>

#include "app/ui_library.h"
#include "foundation/clock.h"
#include "foundation/shell.h"
#include "imaging/png_decoder.h"
#include "imaging/scale.h"

QZCRoller1::QZCRoller1() : m_background(GetSysColor(COLOR_BTNFACE)) {}

// Removing the GLib source here means OnTimer is never called with a freed control.
QZCRoller1::~QZCRoller1() { Stop(); }

bool QZCRoller1::SetPicture(QZPicture* picture) {
    // Cleared first, so any failure below leaves no picture held.
    m_picture = nullptr;
    if (!picture || !picture->IsValid()) return false;
    QZRefPtr<QZPicture> rgb(picture);
    if (!QZConvertToRGB(&rgb)) return false;
    int32_t w = rgb->Width(), h = rgb->Height();
    // Adds two pixels each way for the border: a 16 by 16 picture becomes 18 by 18, with the
    // picture itself starting at (1, 1).
    QZRefPtr<QZPicture> framed = QZCreatePicture(kQZFormatRGBA, w + 2, h + 2);
    if (!framed) return false;
    // 3 for RGB data and 4 when alpha is kept; without alpha, every pixel becomes opaque.
    int32_t from = rgb->BytesPerPixel();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = rgb->GetRow(y);
        uint8_t* d = framed->GetRow(y + 1) + 4;
        for (int32_t x = 0; x < w; ++x, s += from, d += 4) {
            // Blue, green, red, alpha.
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = from == 4 ? s[3] : 255;
        }
    }
    // The border repeats the edge colour at alpha 0, so bilinear sampling across an edge fades
    // into transparency at the right colour instead of darkening toward black.
    for (int32_t y = 1; y <= h; ++y) {
        uint8_t* row = framed->GetRow(y);
        std::memcpy(row, row + 4, 3);
        row[3] = 0;
        uint8_t* last = row + size_t(w + 1) * 4;
        std::memcpy(last, last - 4, 3);
        last[3] = 0;
    }
    size_t rowBytes = size_t(w + 2) * 4;
    // The top and bottom rows copy their neighbours only after the side pixels are set, so the
    // corners also take edge colours.
    std::memcpy(framed->GetRow(0), framed->GetRow(1), rowBytes);
    std::memcpy(framed->GetRow(h + 1), framed->GetRow(h), rowBytes);
    for (int32_t y : {0, h + 1}) {
        uint8_t* row = framed->GetRow(y);
        for (int32_t x = 0; x < w + 2; ++x) row[x * 4 + 3] = 0;
    }
    m_picture = framed;
    return true;
}

bool QZCRoller1::LoadPicture(uint32_t resourceId) {
    QZResource resource(resourceId, u"BIN");
    uint32_t size = 0;
    const uint8_t* data = resource.Lock(&size);
    if (!data) return false;
    QZRefPtr<QZPicture> picture = QZDecodePngFromMemory(data, int32_t(size));
    CRect client;
    GetClientRect(&client);
    if (!picture || client.Width() < 1 || client.Height() < 1) return false;
    if (!QZConvertToRGB(&picture)) return false;
    // A 20 by 16 control gives a side of 16, so the picture is scaled to 16 by 16 and then held as
    // 18 by 18.
    int32_t side = client.Width() < client.Height() ? client.Width() : client.Height();
    if (picture->Width() != side || picture->Height() != side) {
        picture = QZScalePictureAveraged(picture.Get(), side, side);
        if (!picture) return false;
    }
    return SetPicture(picture.Get());
}

void QZCRoller1::Start() {
    if (m_timer) return;
    m_timer = g_timeout_add(kFrameMs, reinterpret_cast<GSourceFunc>(&QZCRoller1::OnTimer), this);
    // Marks the start of this run; Stop later adds the run's length to m_accumulatedMs.
    if (m_startMs == -1) m_startMs = QZGetElapsedMs();
}

void QZCRoller1::Stop() {
    if (!m_timer) return;
    g_source_remove(m_timer);
    m_timer = 0;
    if (m_startMs != -1) {
        // For example, a run of 300 ms, a stop, then another 200 ms gives 500 ms, so the turn
        // picks up at the angle where it stopped.
        m_accumulatedMs += QZGetElapsedMs() - m_startMs;
        m_startMs = -1;
    }
}

int64_t QZCRoller1::GetRunningMs() const {
    return m_accumulatedMs + (m_startMs != -1 ? QZGetElapsedMs() - m_startMs : 0);
}

int QZCRoller1::OnTimer(void* self) {
    static_cast<QZCRoller1*>(self)->Invalidate();
    return G_SOURCE_CONTINUE;
}

// Stops the timer before the widget goes, so no repaint is asked of a detached control.
void QZCRoller1::OnDetaching() { Stop(); }

void QZCRoller1::OnSize(int32_t width, int32_t height) {
    // A new size drops the back buffer, and OnPaint then makes one of the new size; a zero size
    // keeps the old buffer.
    if (width > 0 && height > 0 && m_back && (m_back->Width() != width || m_back->Height() != height)) m_back = nullptr;
}

bool QZCRoller1::OnPaint(cairo_t* cr, int32_t width, int32_t height) {
    if (!m_picture) return false;
    if (!m_back) {
        m_back = QZCBitmap2::Create(width, height, false);
        if (!m_back) return false;
    }
    RenderFrame(*m_picture, *m_back, m_background, GetRunningMs());
    m_back->Draw(cr, 0, 0);
    return true;
}

void QZCRoller1::RenderFrame(const QZPicture& picture, QZCBitmap2& back, COLORREF background, int64_t t) {
    DibBitmap& dib = back.Dib();
    dib.Fill(GetBValue(background), GetGValue(background), GetRValue(background), 255);
    const int32_t sw = picture.Width(), sh = picture.Height();
    const int32_t bw = dib.Width(), bh = dib.Height();
    // At t = 0, theta is pi, c = -1 and s = 0, so pixel (col, row) samples (csx + dx, csy - dy).
    // At t = 250, theta is pi/2 and the pixel samples (csx - dy, csy - dx). Every 1000 ms the
    // angle comes back to where it began.
    const double theta = M_PI - 2.0 * M_PI * double(t) / double(kTurnMs);
    const double c = std::cos(theta), s = std::sin(theta);
    const double csx = sw * 0.5 - 0.5, csy = sh * 0.5 - 0.5;
    const double cdx = bw * 0.5 - 0.5, cdy = bh * 0.5 - 0.5;
    for (int32_t row = 0; row < bh; ++row) {
        uint8_t* out = dib.MemoryRow(row);
        const double dy = row - cdy;
        for (int32_t col = 0; col < bw; ++col, out += 4) {
            const double dx = col - cdx;
            const double sx = csx - dx * c - dy * s;
            const double sy = csy - dx * s + dy * c;
            const double fx0 = std::floor(sx), fy0 = std::floor(sy);
            // Only pixels whose 2 by 2 sample neighbourhood touches the picture are drawn; the
            // rest keep the background colour.
            if (!(fx0 > -2 && fx0 < sw && fy0 > -2 && fy0 < sh)) continue;
            const int32_t ix = int32_t(fx0), iy = int32_t(fy0);
            const int32_t x0 = ix < 0 ? 0 : ix, x1 = ix + 1 > sw - 1 ? sw - 1 : ix + 1;
            const int32_t y0 = iy < 0 ? 0 : iy, y1 = iy + 1 > sh - 1 ? sh - 1 : iy + 1;
            // fx and fy lie in [0, 1) and weight the right and lower neighbours.
            const double fx = sx - ix, fy = sy - iy;
            const uint8_t* p00 = picture.GetRow(y0) + x0 * 4;
            const uint8_t* p01 = picture.GetRow(y0) + x1 * 4;
            const uint8_t* p10 = picture.GetRow(y1) + x0 * 4;
            const uint8_t* p11 = picture.GetRow(y1) + x1 * 4;
            double v[4];
            for (int k = 0; k < 4; ++k) {
                double top = p00[k] + (p01[k] - p00[k]) * fx;
                double bottom = p10[k] + (p11[k] - p10[k]) * fx;
                v[k] = top + (bottom - top) * fy;
            }
            const double a = v[3] / 255.0;
            // Blends over the background by the sampled alpha and rounds; the buffer's alpha stays
            // at the 255 the fill gave it.
            for (int k = 0; k < 3; ++k) out[k] = uint8_t(v[k] * a + out[k] * (1.0 - a) + 0.5);
        }
    }
}
