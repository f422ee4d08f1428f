package quiltest;

import android.content.Context;
import com.vostra.quil.verify.base.algorithm.doc.Config;
import com.vostra.quil.verify.base.algorithm.doc.Frame;
import com.vostra.quil.verify.service.ocr.IdentityDoc;
import java.util.List;

// Runs with one of the application's classes replaced by a broken variant
// (first on the class path): the detector refuses or skips, and no JNI rule
// is broken. Arguments: the variant ("short-points" or "no-rotation"), the
// directory of the hand-built upright model.
public final class VariantCheck {
    public static void main(String[] args) {
        String variant = args[0];
        if (!IdentityDoc.init(new Context(), args[1], null)) {
            System.out.println("FAIL: the hand-built model did not load");
            System.exit(1);
        }
        RecordingDelegate d = new RecordingDelegate();
        IdentityDoc.config(d, new Config(new float[] {0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f}));
        boolean result = IdentityDoc.processImage(new Frame(Nv21.spotFrame(new int[][] {{30, 40}}), 480, 640, 0, 0, 0));
        List<String> calls = d.take();
        boolean ok;
        if (variant.equals("short-points")) {
            // The frame is decided, but an update that cannot carry its corners is not sent.
            ok = result && calls.isEmpty();
        } else {
            ok = !result && calls.isEmpty();
        }
        IdentityDoc.release();
        System.out.println(ok ? "variant checks passed" : "FAIL: " + variant + " gave " + result + " " + calls);
        System.exit(ok ? 0 : 1);
    }
}
