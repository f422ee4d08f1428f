#ifndef QUIL_JIMGUTIL_H
#define QUIL_JIMGUTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Turns an NV21 frame of width x height clockwise by 90, 180 or 270 degrees in
// place; any other angle leaves it unchanged. After 90 or 270 the frame is
// height pixels wide. 0 on success (also for an angle that does nothing),
// -1 for a null frame, -2 when size is below width x height x 3 / 2, -3 for
// sizes that are not positive and even (NV21 shares chroma over 2 x 2 blocks).
int jimgutil_nv21Rotate(uint8_t* data, int size, int width, int height, int rotation);

#ifdef __cplusplus
}
#endif

#endif
