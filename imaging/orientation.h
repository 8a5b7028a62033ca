// The eight EXIF orientations. Pixels of any format are moved whole.
#pragma once

#include "imaging/picture.h"

// Turns a picture stored with the given orientation upright. 2 (mirrored), 3 (turned half round)
// and 4 (flipped) change the picture itself and return it; 5 to 8 return a new picture, height
// wide and width high, carrying the source kind, metadata words and palette, and leave the source
// as it was (null when the new picture cannot be made). Other orientations return the picture
// unchanged; a null or invalid picture gives null.
QZRefPtr<QZPicture> QZApplyOrientation(QZPicture* picture, int32_t orientation);

// The inverse: turns an upright picture into the given orientation. A null picture or an
// orientation above 8 is returned unchanged.
QZRefPtr<QZPicture> QZRotateUpright(QZPicture* picture, int32_t orientation);
