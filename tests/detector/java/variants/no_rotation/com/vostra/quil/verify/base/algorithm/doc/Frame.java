package com.vostra.quil.verify.base.algorithm.doc;

// An application whose frame class lacks the "rotation" field.
public class Frame {
    public byte[] data;
    public int width;
    public int height;

    public Frame(byte[] data, int width, int height, int rotation, int format, int flags) {
        this.data = data;
        this.width = width;
        this.height = height;
    }
}
