package quiltest;

// Plain NV21 helpers for the tests: a clockwise quarter turn and the
// conversion to RGB, written from their definitions.
public final class Nv21 {
    private Nv21() {
    }

    public static byte[] turn90(byte[] f, int w, int h) {
        byte[] out = new byte[f.length];
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                out[x * h + (h - 1 - y)] = f[y * w + x];
            }
        }
        int luma = w * h, cw = w / 2, ch = h / 2;
        for (int y = 0; y < ch; y++) {
            for (int x = 0; x < cw; x++) {
                int to = luma + 2 * (x * ch + (ch - 1 - y)), from = luma + 2 * (y * cw + x);
                out[to] = f[from];
                out[to + 1] = f[from + 1];
            }
        }
        return out;
    }

    private static byte limit(int v) {
        return (byte) (v < 0 ? 0 : Math.min(v, 255));
    }

    public static byte[] toRgb(byte[] f, int w, int h) {
        byte[] out = new byte[w * h * 3];
        for (int r = 0; r < h; r++) {
            for (int i = 0; i < w; i++) {
                int p = r * w + i, pair = w * (h + r / 2) + (i - i % 2);
                int y = f[p] & 0xff, c0 = (f[pair] & 0xff) - 128, c1 = (f[pair + 1] & 0xff) - 128;
                out[3 * p] = limit(y + ((443 * c0) >> 8));
                out[3 * p + 1] = limit(y - ((86 * c0 + 179 * c1) >> 8));
                out[3 * p + 2] = limit(y + ((351 * c1) >> 8));
            }
        }
        return out;
    }

    // A 480 x 640 frame, black with a white 8 x 8 spot on the pixel each cell (x, y) samples.
    public static byte[] spotFrame(int[][] cells) {
        return spotFrame(cells, 1);
    }

    // The same frame k times as wide and as high (the spots too).
    public static byte[] spotFrame(int[][] cells, int k) {
        int w = 480 * k, h = 640 * k, s = 8 * k;
        byte[] f = new byte[w * h * 3 / 2];
        for (int i = w * h; i < f.length; i++) {
            f[i] = (byte) 128;
        }
        for (int[] c : cells) {
            for (int y = s * c[1] - s / 2 + 1; y <= s * c[1] + s / 2; y++) {
                for (int x = s * c[0] - s / 2 + 1; x <= s * c[0] + s / 2; x++) {
                    f[y * w + x] = (byte) 255;
                }
            }
        }
        return f;
    }
}
