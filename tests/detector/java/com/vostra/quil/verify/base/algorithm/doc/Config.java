package com.vostra.quil.verify.base.algorithm.doc;

// The on-screen guide: four (x, y) corners as fractions of the turned frame.
public class Config {
    public float[] points;

    public Config(float[] points) {
        this.points = points;
    }
}
