package com.vostra.quil.verify.base.algorithm.doc;

// What the detector tells the application, on the thread that handed it the frame.
public interface IDocDelegate {
    void handleEvent(int code, String message);

    void handleUpdate(State state, Attr attr);

    void handleFinish(int code, Info info);
}
