package com.vostra.quil.verify.base.algorithm.doc;

// A camera frame handed to the detector (NV21), or the captured frame it hands back (RGB).
public class Frame {
    public byte[] data;
    public int width;
    public int height;
    public int rotation;
    public int format;
    public int flags;

    public Frame(byte[] data, int width, int height, int rotation, int format, int flags) {
        this.data = data;
        this.width = width;
        this.height = height;
        this.rotation = rotation;
        this.format = format;
        this.flags = flags;
    }
}
