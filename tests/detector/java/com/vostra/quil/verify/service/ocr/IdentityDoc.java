package com.vostra.quil.verify.service.ocr;

import android.content.Context;
import com.vostra.quil.verify.base.algorithm.doc.Config;
import com.vostra.quil.verify.base.algorithm.doc.Frame;
import com.vostra.quil.verify.base.algorithm.doc.IDocDelegate;
import java.util.Map;

// The card detector's natives; loading the class loads the library, whose
// JNI_OnLoad registers them.
public final class IdentityDoc {
    static {
        System.loadLibrary("quil_doc");
    }

    private IdentityDoc() {
    }

    public static native boolean config(IDocDelegate delegate, Config config);

    public static native boolean init(Context context, String modelDir, Map<String, String> options);

    public static native boolean processImage(Frame frame);

    public static native void reset();

    public static native void release();
}
