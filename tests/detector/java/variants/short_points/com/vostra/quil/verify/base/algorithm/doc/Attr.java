package com.vostra.quil.verify.base.algorithm.doc;

// An application whose corner array is too short for the eight coordinates.
public class Attr {
    public float[] points = new float[4];
}
