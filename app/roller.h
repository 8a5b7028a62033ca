// QZCRoller1: a busy indicator that spins a picture, one clockwise turn a second, drawn in
// software into a back buffer of the control's size. The running time carries over stops, so a
// restart goes on from the angle where it stopped.
#pragma once

#include <cstdint>

#include "app/afx_controls.h"
#include "app/bitmap2.h"
#include "imaging/picture.h"

class QZCRoller1 : public CStatic {
public:
    static constexpr uint32_t kFrameMs = 20;
    static constexpr int64_t kTurnMs = 1000;

    QZCRoller1();
    ~QZCRoller1() override;
    const char* GetRuntimeClassName() const override { return "QZCRoller1"; }

    // Keeps the picture, as RGBA in blue-green-red-alpha order with a transparent border of one
    // pixel that repeats the edge colours. False (nothing held) when it cannot be converted.
    bool SetPicture(QZPicture* picture);
    // The "BIN" resource decoded as PNG and scaled to a square of the control's shorter side.
    // False when a step fails or the control is less than 1 by 1.
    bool LoadPicture(uint32_t resourceId);
    void Start();
    void Stop();
    bool IsRunning() const { return m_timer != 0; }
    // Running time in milliseconds, over every start and stop.
    int64_t GetRunningMs() const;
    void SetBackgroundColor(COLORREF color) { m_background = color; }
    COLORREF GetBackgroundColor() const { return m_background; }
    const QZPicture* GetPicture() const { return m_picture.Get(); }

    bool OnPaint(cairo_t* cr, int32_t width, int32_t height) override;
    void OnSize(int32_t width, int32_t height) override;

    // One frame at running time t into the back buffer (filled with the background, alpha 255):
    // the picture (as SetPicture keeps it) turned by pi - 2 pi t / 1000 about the centres.
    static void RenderFrame(const QZPicture& picture, QZCBitmap2& back, COLORREF background, int64_t t);

protected:
    void OnDetaching() override;

private:
    static int OnTimer(void* self);

    QZRefPtr<QZPicture> m_picture;
    QZRefPtr<QZCBitmap2> m_back;
    COLORREF m_background;
    int64_t m_startMs = -1;
    int64_t m_accumulatedMs = 0;
    uint32_t m_timer = 0;  // GLib source id
};
