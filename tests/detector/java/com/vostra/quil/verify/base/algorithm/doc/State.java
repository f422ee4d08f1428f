package com.vostra.quil.verify.base.algorithm.doc;

public class State {
}
