package com.vostra.quil.verify.base.algorithm.doc;

public class Info {
    public Frame frame;
    public Attr attr;
}
