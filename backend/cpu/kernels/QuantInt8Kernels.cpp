/*
 * Converts floats to int8 and back with scale and zero point, and packs 32-bit and 16-bit floats
 * into 8-bit float codes. The loops are scalar and elementwise, and the quantizing pair works in
 * groups of four lanes.
 */
#include "backend/cpu/kernels/QuantInt8Kernels.hpp"

#include <string.h>
#include "backend/cpu/kernels/QuantizeScalar.hpp"

namespace VostraKVX {

void KVXQuantizeFloatToInt8(const float* src, int8_t* dst, size_t quads, const float* scale, ssize_t minValue,
                            ssize_t maxValue, const float* zeroPoint, ssize_t laneMode) {
    const bool laneScales = laneMode == 1 || laneMode == 3;
    const bool laneZeros = laneMode == 2 || laneMode == 3;
    float s[4], z[4];
    // Spreading a single scale or zero over four lanes lets one loop serve the different modes.
    // Without a per-lane mode only element 0 is read, so the array may hold one value.
    for (int l = 0; l < 4; ++l) {
        s[l] = scale[laneScales ? l : 0];
        z[l] = zeroPoint[laneZeros ? l : 0];
    }
    // The low byte is read as signed: 127 stays 127, while 255 becomes -1.
    const int32_t lo = (int8_t)(uint8_t)(minValue & 0xFF);
    const int32_t hi = (int8_t)(uint8_t)(maxValue & 0xFF);
    for (size_t q = 0; q < quads; ++q) {
        for (int l = 0; l < 4; ++l) {
            dst[4 * q + l] = kvxQuantizeInt8(src[4 * q + l] * s[l] + z[l], lo, hi);
        }
    }
}

void KVXDequantizeInt8ToFloat(float* dst, const int8_t* src, const float* scale, size_t blockCount,
                              ssize_t zeroPoint) {
    // The low 32 bits are taken as signed, so 0xFFFFFFFF means a zero point of -1.
    const float zero = (float)(int32_t)(uint32_t)((uint64_t)zeroPoint & 0xFFFFFFFFu);
    for (size_t q = 0; q < blockCount; ++q) {
        for (int l = 0; l < 4; ++l) {
            dst[4 * q + l] = ((float)src[4 * q + l] - zero) * scale[l];
        }
    }
}

void KVXFp32ToFp8(int8_t* dst, const float* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t bits;
        ::memcpy(&bits, src + i, 4);
        int32_t e = (int32_t)((bits >> 23) & 0xFF) - 127;
        // Clamping makes e + 24 fit the five exponent bits (0 to 31); the mantissa bits are kept
        // as they are. For 1.5, e = 0 and the top mantissa bits are 2, giving 24 * 4 + 2 = 98.
        e = e < -24 ? -24 : (e > 7 ? 7 : e);
        const uint32_t code = ((bits >> 31) << 7) | ((uint32_t)(e + 24) << 2) | ((bits >> 21) & 3);
        dst[i] = (int8_t)(uint8_t)code;
    }
}

void KVXFp8ToFp32(float* dst, const int8_t* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t c = (uint8_t)src[i];
        // 103 is 127 - 24, which swaps the bias back: code 98 has exponent 24, so 24 + 103 = 127
        // and the value is 1.5 again.
        const uint32_t bits = ((c >> 7) << 31) | ((((c >> 2) & 31) + 103) << 23) | ((c & 3) << 21);
        ::memcpy(dst + i, &bits, 4);
    }
}

void KVXFp16ToFp8(int8_t* dst, const int16_t* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // The high byte of a half already holds the sign, exponent and top two mantissa bits, so
        // 0x3C00 (1.0) becomes 0x3C.
        dst[i] = (int8_t)(uint8_t)((uint16_t)src[i] >> 8);
    }
}

void KVXFp8ToFp16(int16_t* dst, const int8_t* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Going through uint8_t stops sign extension before the shift; the eight dropped mantissa
        // bits return as zero.
        dst[i] = (int16_t)(uint16_t)((uint16_t)(uint8_t)src[i] << 8);
    }
}

} // namespace VostraKVX
