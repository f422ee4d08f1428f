package quiltest;

import android.content.Context;
import com.vostra.quil.verify.base.algorithm.doc.Config;
import com.vostra.quil.verify.base.algorithm.doc.Frame;
import com.vostra.quil.verify.base.algorithm.doc.Info;
import com.vostra.quil.verify.service.ocr.IdentityDoc;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Map;

// The detector through its natives on a real virtual machine (run with
// -Xcheck:jni): the hand-built model, refusals, the scan's life cycle and the
// real network on the shipped frames. Arguments: the directory of the shipped
// model, the frames directory, the directory of the hand-built models.
public final class DetectorJvmTest {
    private static int failures = 0;
    private static final Context CONTEXT = new Context();
    private static final float[] WIDE_GUIDE = {0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f};

    private static void check(boolean ok, String what) {
        if (!ok) {
            failures++;
            System.out.println("FAIL: " + what);
        }
    }

    private static void checkCalls(List<String> expect, List<String> got, String what) {
        check(expect.equals(got), what + ": expected " + expect + ", got " + got);
    }

    private static Frame frame(byte[] data, int width, int height, int rotation) {
        Frame f = new Frame(data, width, height, rotation, 0, 0);
        return f;
    }

    public static void main(String[] args) throws Exception {
        Path shipped = Paths.get(args[0]);
        Path frames = Paths.get(args[1]);
        Path handBuilt = Paths.get(args[2]);
        RecordingDelegate delegate = new RecordingDelegate();

        refusalsBeforeAModel(delegate, handBuilt);
        if (handBuiltModel(delegate, handBuilt)) {
            captureThroughTheBridge(delegate, handBuilt);
            refusedFrames(delegate, handBuilt);
            throwingDelegate(handBuilt);
            delegatesCallingTheNatives(handBuilt);
        }
        realNetwork(shipped, frames);
        IdentityDoc.release();
        if (failures > 0) {
            System.out.println(failures + " checks failed");
            System.exit(1);
        }
        System.out.println("all detector checks passed");
    }

    private static void refusalsBeforeAModel(RecordingDelegate d, Path handBuilt) {
        check(!IdentityDoc.config(null, new Config(WIDE_GUIDE)), "config without a delegate");
        check(!IdentityDoc.config(d, null), "config without a config");
        check(!IdentityDoc.config(d, new Config(null)), "config without points");
        check(IdentityDoc.config(d, new Config(new float[9])), "config with 9 floats");
        check(IdentityDoc.config(d, new Config(new float[] {0.5f, 0.5f})), "config with 2 floats");
        check(IdentityDoc.config(d, new Config(WIDE_GUIDE)), "config");
        byte[] spot = Nv21.spotFrame(new int[][] {{30, 40}});
        check(!IdentityDoc.processImage(frame(spot, 480, 640, 0)), "processImage before init");
        check(!IdentityDoc.processImage(null), "processImage of null");
        check(!IdentityDoc.init(CONTEXT, "", null), "init(\"\")");
        check(!IdentityDoc.init(CONTEXT, null, null), "init(null)");
        check(!IdentityDoc.init(CONTEXT, handBuilt.resolve("missing").toString(), null), "init of a missing directory");
        check(!IdentityDoc.init(CONTEXT, handBuilt.resolve("corrupt").toString(), null), "init of a corrupt model");
        check(!IdentityDoc.processImage(frame(spot, 480, 640, 0)), "processImage after a failed init");
        checkCalls(List.of(), d.take(), "nothing reaches Java before a model");
    }

    private static boolean handBuiltModel(RecordingDelegate d, Path handBuilt) {
        if (!IdentityDoc.init(CONTEXT, handBuilt.resolve("upright").toString(), null)) {
            check(false, "init of the hand-built model");
            return false;
        }
        IdentityDoc.config(d, new Config(WIDE_GUIDE));
        check(IdentityDoc.processImage(frame(Nv21.spotFrame(new int[][] {{30, 40}}), 480, 640, 0)), "one card");
        checkCalls(List.of("handleUpdate"), d.take(), "one card");
        float[] corners = {164, 260, 324, 260, 324, 388, 164, 388};
        check(Arrays.equals(corners, d.lastPoints), "corners " + Arrays.toString(d.lastPoints));
        check(IdentityDoc.processImage(frame(Nv21.spotFrame(new int[][] {{20, 20}, {50, 60}}), 480, 640, 0)),
              "two cards");
        checkCalls(List.of("handleEvent 0"), d.take(), "two cards");
        check(IdentityDoc.processImage(frame(Nv21.spotFrame(new int[][] {}), 480, 640, 0)), "no card");
        checkCalls(List.of("handleEvent -1"), d.take(), "no card");
        check(IdentityDoc.init(CONTEXT, handBuilt.resolve("turned").toString(), null), "init of the turned model");
        check(IdentityDoc.processImage(frame(Nv21.spotFrame(new int[][] {{30, 40}}), 480, 640, 0)), "turned card");
        checkCalls(List.of("handleEvent 3", "handleUpdate"), d.take(), "turned card");
        return true;
    }

    private static void captureThroughTheBridge(RecordingDelegate d, Path handBuilt) {
        check(IdentityDoc.init(CONTEXT, handBuilt.resolve("upright").toString(), null), "init");
        IdentityDoc.reset();
        // The spot is sent as a sensor frame turned by 270, as a camera would deliver it.
        byte[] upright = Nv21.spotFrame(new int[][] {{30, 40}});
        byte[] sensor = Nv21.turn90(upright, 480, 640);
        for (int i = 0; i < 10; i++) {
            check(IdentityDoc.processImage(frame(sensor, 640, 480, 270)), "counted frame " + i);
            checkCalls(List.of("handleUpdate"), d.take(), "counted frame " + i);
        }
        check(IdentityDoc.processImage(frame(sensor, 640, 480, 270)), "eleventh frame");
        checkCalls(List.of("handleFinish", "handleUpdate"), d.take(), "eleventh frame");
        Info info = d.lastInfo;
        check(info != null && info.frame != null && info.attr != null, "finish carries frame and corners");
        if (info != null && info.frame != null) {
            check(info.frame.width == 480 && info.frame.height == 640, "captured frame has the turned size");
            check(info.frame.rotation == 0 && info.frame.format == 4 && info.frame.flags == 0, "frame arguments");
            check(Arrays.equals(Nv21.toRgb(upright, 480, 640), info.frame.data), "captured frame holds the pixels");
            check(Arrays.equals(new float[] {164, 260, 324, 260, 324, 388, 164, 388}, info.attr.points),
                  "captured corners");
            check(d.finishCode == 0, "finish code");
        }
        check(IdentityDoc.processImage(frame(sensor, 640, 480, 270)), "twelfth frame");
        checkCalls(List.of("handleFinish", "handleUpdate"), d.take(), "twelfth frame");
        IdentityDoc.reset();
        check(IdentityDoc.processImage(frame(sensor, 640, 480, 270)), "after reset");
        checkCalls(List.of("handleUpdate"), d.take(), "after reset the count starts again");

        IdentityDoc.release();
        for (int i = 0; i < 12; i++) {
            check(IdentityDoc.processImage(frame(sensor, 640, 480, 270)), "after release");
        }
        checkCalls(List.of(), d.take(), "nothing reaches Java after release");
        IdentityDoc.config(d, new Config(WIDE_GUIDE));
    }

    private static void refusedFrames(RecordingDelegate d, Path handBuilt) {
        byte[] good = Nv21.spotFrame(new int[][] {{30, 40}});
        Object[][] cases = {
            {"short data", Arrays.copyOf(good, good.length - 1), 480, 640},
            {"long data", Arrays.copyOf(good, good.length + 1), 480, 640},
            {"odd width", good, 479, 640},
            {"zero height", good, 480, 0},
            {"negative sizes", good, -480, -640},
            {"size overflow", good, 65536, 65536},
            {"no data", null, 480, 640},
        };
        for (Object[] c : cases) {
            check(!IdentityDoc.processImage(frame((byte[]) c[1], (Integer) c[2], (Integer) c[3], 0)), (String) c[0]);
        }
        checkCalls(List.of(), d.take(), "refused frames send nothing");
    }

    // An exception thrown by the delegate reaches the caller of processImage.
    private static void throwingDelegate(Path handBuilt) {
        RecordingDelegate thrower = new RecordingDelegate() {
            @Override
            public void handleEvent(int code, String message) {
                super.handleEvent(code, message);
                throw new IllegalStateException("delegate failed");
            }
        };
        IdentityDoc.config(thrower, new Config(WIDE_GUIDE));
        check(IdentityDoc.init(CONTEXT, handBuilt.resolve("turned").toString(), null), "init of the turned model");
        boolean thrown = false;
        try {
            IdentityDoc.processImage(frame(Nv21.spotFrame(new int[][] {{30, 40}}), 480, 640, 0));
        } catch (IllegalStateException e) {
            thrown = "delegate failed".equals(e.getMessage());
        }
        check(thrown, "the delegate's exception is thrown from processImage");
        checkCalls(List.of("handleEvent 3"), thrower.take(), "no up-call after the exception");
        IdentityDoc.release();
    }

    // A delegate that calls one native from inside the up-call named by `when`.
    private static final class CallingDelegate extends RecordingDelegate {
        final String when;
        final Runnable action;
        int left;

        CallingDelegate(String when, int times, Runnable action) {
            this.when = when;
            this.left = times;
            this.action = action;
        }

        private void maybe(String call) {
            if (call.equals(when) && left > 0) {
                left--;
                action.run();
            }
        }

        @Override
        public void handleEvent(int code, String message) {
            super.handleEvent(code, message);
            maybe("handleEvent");
        }

        @Override
        public void handleUpdate(com.vostra.quil.verify.base.algorithm.doc.State state,
                                 com.vostra.quil.verify.base.algorithm.doc.Attr attr) {
            super.handleUpdate(state, attr);
            maybe("handleUpdate");
        }

        @Override
        public void handleFinish(int code, Info info) {
            super.handleFinish(code, info);
            maybe("handleFinish");
        }
    }

    // Configures d, starts the count again and hands over ten counted frames.
    private static void tenCountedFrames(RecordingDelegate d, Frame card) {
        IdentityDoc.config(d, new Config(WIDE_GUIDE));
        IdentityDoc.reset();
        for (int i = 0; i < 10; i++) {
            IdentityDoc.processImage(card);
        }
        d.take();
    }

    // Stopping the scan from a delegate, as an application does: no up-call
    // reaches a delegate that is gone, nothing deadlocks, and a nested frame
    // runs whole.
    private static void delegatesCallingTheNatives(Path handBuilt) {
        String upright = handBuilt.resolve("upright").toString();
        String turned = handBuilt.resolve("turned").toString();
        byte[] spot = Nv21.spotFrame(new int[][] {{30, 40}});
        Frame card = frame(spot, 480, 640, 0);
        Frame none = frame(Nv21.spotFrame(new int[][] {}), 480, 640, 0);

        // release() from handleFinish: the frame's handleUpdate is not sent.
        check(IdentityDoc.init(CONTEXT, upright, null), "init");
        CallingDelegate finisher = new CallingDelegate("handleFinish", 1, IdentityDoc::release);
        tenCountedFrames(finisher, card);
        check(IdentityDoc.processImage(card), "frame that finishes");
        checkCalls(List.of("handleFinish"), finisher.take(), "release from handleFinish");
        check(IdentityDoc.processImage(card), "frame after release from handleFinish");
        checkCalls(List.of(), finisher.take(), "nothing after release from handleFinish");

        // release() from handleEvent on a turned card: no update follows.
        check(IdentityDoc.init(CONTEXT, turned, null), "init of the turned model");
        CallingDelegate stopper = new CallingDelegate("handleEvent", 1, IdentityDoc::release);
        IdentityDoc.config(stopper, new Config(WIDE_GUIDE));
        check(IdentityDoc.processImage(card), "frame that stops");
        checkCalls(List.of("handleEvent 3"), stopper.take(), "release from handleEvent");

        // Another delegate set from handleEvent gets the rest of the frame.
        RecordingDelegate next = new RecordingDelegate();
        CallingDelegate handOver = new CallingDelegate("handleEvent", 1,
                                                       () -> IdentityDoc.config(next, new Config(WIDE_GUIDE)));
        IdentityDoc.config(handOver, new Config(WIDE_GUIDE));
        check(IdentityDoc.processImage(card), "frame that hands over");
        checkCalls(List.of("handleEvent 3"), handOver.take(), "first delegate");
        checkCalls(List.of("handleUpdate"), next.take(), "second delegate");

        // init() and a nested frame from inside up-calls.
        CallingDelegate reloader = new CallingDelegate("handleUpdate", 1,
                                                       () -> IdentityDoc.init(CONTEXT, upright, null));
        IdentityDoc.config(reloader, new Config(WIDE_GUIDE));
        check(IdentityDoc.processImage(card), "frame that reloads");
        checkCalls(List.of("handleEvent 3", "handleUpdate"), reloader.take(), "init from handleUpdate");
        check(IdentityDoc.processImage(card), "frame on the reloaded model");
        checkCalls(List.of("handleUpdate"), reloader.take(), "the reloaded model runs");
        CallingDelegate nester = new CallingDelegate("handleUpdate", 1, () -> IdentityDoc.processImage(none));
        IdentityDoc.config(nester, new Config(WIDE_GUIDE));
        check(IdentityDoc.processImage(card), "frame with a nested frame");
        checkCalls(List.of("handleUpdate", "handleEvent -1"), nester.take(), "nested frame");
        // A frame nested in the event of a frame without a card, after ten
        // counted ones: it still finishes, and the counter goes to 0 after the
        // event, so ten more frames count before the next finish.
        check(IdentityDoc.init(CONTEXT, upright, null), "init");
        CallingDelegate inside = new CallingDelegate("handleEvent", 1, () -> IdentityDoc.processImage(card));
        tenCountedFrames(inside, card);
        check(IdentityDoc.processImage(none), "frame with a nested frame in its event");
        checkCalls(List.of("handleEvent -1", "handleFinish", "handleUpdate"), inside.take(),
                   "nested frame after ten counted");
        for (int i = 0; i < 10; i++) {
            IdentityDoc.processImage(card);
        }
        checkCalls(Collections.nCopies(10, "handleUpdate"), inside.take(), "ten frames count after the nested one");
        CallingDelegate failing = new CallingDelegate("handleEvent", 1,
                                                      () -> IdentityDoc.init(CONTEXT, handBuilt.resolve("corrupt").toString(), null));
        IdentityDoc.config(failing, new Config(WIDE_GUIDE));
        check(IdentityDoc.processImage(none), "frame whose delegate unloads the model");
        checkCalls(List.of("handleEvent -1"), failing.take(), "failed init from handleEvent");
        check(!IdentityDoc.processImage(none), "no model after the failed init");
        IdentityDoc.release();
    }

    private static void realNetwork(Path shipped, Path frames) throws Exception {
        if (!IdentityDoc.init(CONTEXT, shipped.toString(), null)) {
            check(false, "init of the card network");
            return;
        }
        Sequence seq = new Sequence(frames.resolve("card_into_guide"));
        RecordingDelegate d = new RecordingDelegate();
        check(IdentityDoc.config(d, new Config(seq.guide())), "config with the sequence's guide");
        IdentityDoc.reset();
        int agreeing = 0, measured = 0, index = 0;
        double errorSum = 0, errorMax = 0;
        for (Map<String, Object> f : seq.frames()) {
            byte[] nv21 = seq.frameBytes(f);
            check(IdentityDoc.processImage(frame(nv21, seq.width, seq.height, seq.rotation)), "frame " + index);
            List<String> calls = d.take();
            if (calls.equals(Sequence.expectedCalls(f))) {
                agreeing++;
            }
            if (index >= 16) {
                checkCalls(List.of("handleFinish", "handleUpdate"), calls, "card_into_guide frame " + index);
            }
            double[] drawn = Sequence.drawnCorners(f);
            if (!calls.isEmpty() && calls.get(calls.size() - 1).equals("handleUpdate") && drawn != null) {
                for (int k = 0; k < 4; k++) {
                    double e = Math.hypot(d.lastPoints[2 * k] - drawn[2 * k], d.lastPoints[2 * k + 1] - drawn[2 * k + 1]);
                    errorSum += e;
                    errorMax = Math.max(errorMax, e);
                    measured++;
                }
            }
            if (!calls.isEmpty() && calls.get(0).equals("handleFinish")) {
                Frame captured = d.lastInfo.frame;
                check(captured.width == 480 && captured.height == 640, "captured size, frame " + index);
                byte[] rgb = Nv21.toRgb(Nv21.turn90(nv21, seq.width, seq.height), 480, 640);
                check(Arrays.equals(rgb, captured.data), "captured pixels, frame " + index);
            }
            index++;
        }
        check(agreeing >= 29, "card_into_guide: " + agreeing + " of 30 frames as expected");
        check(measured > 0 && errorSum / measured <= 15.0, "mean corner error " + errorSum / Math.max(measured, 1));
        check(errorMax <= 40.0, "largest corner error " + errorMax);
        System.out.printf("card_into_guide: %d of 30 frames as expected, corner error %.1f px on average, %.1f at most%n",
                          agreeing, errorSum / Math.max(measured, 1), errorMax);

        for (String name : new String[] {"card_turned_90", "no_card"}) {
            Sequence other = new Sequence(frames.resolve(name));
            IdentityDoc.config(d, new Config(other.guide()));
            List<String> expect = name.equals("no_card") ? List.of("handleEvent -1")
                                                         : List.of("handleEvent 3", "handleUpdate");
            for (Map<String, Object> f : other.frames()) {
                check(IdentityDoc.processImage(frame(other.frameBytes(f), other.width, other.height, other.rotation)),
                      name + " " + f.get("file"));
                checkCalls(expect, d.take(), name + " " + f.get("file"));
            }
        }
    }
}
