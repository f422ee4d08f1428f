package com.vostra.quil.verify.base.algorithm.doc;

// The card's corners: (x, y) of top-left, top-right, bottom-right, bottom-left.
public class Attr {
    public float[] points = new float[8];
}
