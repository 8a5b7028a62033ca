// The drawing helpers every dialog and page shares. Main thread only.
#pragma once

#include <cstdint>

#include "app/afx_font.h"
#include "app/picture_static.h"
#include "app/ui_types.h"
#include "foundation/event.h"
#include "foundation/refcount.h"
#include "foundation/timer.h"

// The PNG resource (type "BIN") fitted into the static's box and given to it as a bitmap. False
// when the resource is missing or cannot be decoded, or the box or the fitted size is empty.
bool LoadPngIntoPicture(uint32_t resourceId, QZCPictureStatic2* picture);
// The size of a picture of w x h fitted into a box of width x height (both at least 1), keeping
// its aspect; false when a fitted side would be below 1.
bool FitPictureSize(int32_t w, int32_t h, int32_t width, int32_t height, int32_t* outW, int32_t* outH);
// Vertical pixels per inch of the screen, asked once; 96 when the screen says nothing useful.
int32_t GetScreenDpi();
// White while the desktop composites (always here), else the button-face colour.
COLORREF GetDialogBackgroundColor();
// The base font with its height scaled (rounded toward zero after adding one half) into out;
// out stays empty when the base has no font.
void MakeScaledFont(CFont* base, double factor, CFont* out);

// A new timer of the period in the holder (any previous one released), firing the target's
// handler M.
template <auto M, class T>
void StartPollTimer(QZRefPtr<QZTimer>& holder, T* target, int32_t periodMs) {
    QZReleaseTimer(holder);
    holder = new QZTimer(periodMs);
    holder->Tick += QZMakeWeakDelegate<M>(target).Get();
    holder->Start();
}
