package quiltest;

import android.content.Context;
import com.vostra.quil.verify.base.algorithm.doc.Attr;
import com.vostra.quil.verify.base.algorithm.doc.Config;
import com.vostra.quil.verify.base.algorithm.doc.Frame;
import com.vostra.quil.verify.base.algorithm.doc.Info;
import com.vostra.quil.verify.base.algorithm.doc.State;
import com.vostra.quil.verify.service.ocr.IdentityDoc;
import java.util.List;
import java.util.Random;
import java.util.concurrent.atomic.AtomicReference;

// The natives as a busy application calls them (run with -Xcheck:jni): a
// camera thread hands over frames while an interface thread releases,
// reloads, reconfigures and resets, and the delegates themselves release and
// reload from inside their up-calls. Nothing may crash, warn or throw; at the
// end the detector still works. Before that, the checks of AppThreadsCheck.
// Arguments: the directory of the hand-built
// models, the run time in milliseconds.
public final class DetectorStressTest {
    private static final float[] GUIDE = {0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f};
    private static final Context CONTEXT = new Context();
    private static final java.util.concurrent.atomic.AtomicInteger FINISHES =
        new java.util.concurrent.atomic.AtomicInteger();

    // Calls a random native from inside some of its up-calls.
    private static final class MeddlingDelegate extends RecordingDelegate {
        private final Random random;
        private final String[] models;

        MeddlingDelegate(long seed, String[] models) {
            random = new Random(seed);
            this.models = models;
        }

        private void meddle() {
            calls.clear();
            switch (random.nextInt(6)) {
                case 0: IdentityDoc.release(); break;
                case 1: IdentityDoc.init(CONTEXT, models[random.nextInt(models.length)], null); break;
                case 2: IdentityDoc.config(this, new Config(GUIDE)); break;
                case 3: IdentityDoc.reset(); break;
                default: break;
            }
        }

        @Override
        public void handleEvent(int code, String message) {
            super.handleEvent(code, message);
            if (random.nextInt(4) == 0) meddle();
        }

        @Override
        public void handleUpdate(State state, Attr attr) {
            super.handleUpdate(state, attr);
            if (random.nextInt(32) == 0) meddle();
        }

        @Override
        public void handleFinish(int code, Info info) {
            super.handleFinish(code, info);
            FINISHES.incrementAndGet();
            if (info == null || info.frame == null || info.frame.data.length != 480 * 640 * 3) {
                throw new AssertionError("finish without the captured frame");
            }
            meddle();
        }
    }

    public static void main(String[] args) throws Exception {
        String dir = args[0];
        long millis = Long.parseLong(args[1]);
        String upright = dir + "/upright", turned = dir + "/turned";
        String[] models = {upright, upright, turned, dir + "/corrupt", dir + "/missing"};
        byte[] spot = Nv21.spotFrame(new int[][] {{30, 40}});
        Frame[] frames = {
            new Frame(Nv21.turn90(spot, 480, 640), 640, 480, 270, 0, 0),
            new Frame(spot, 480, 640, 0, 0, 0),
            new Frame(Nv21.spotFrame(new int[][] {}), 480, 640, 0, 0, 0),
            new Frame(Nv21.spotFrame(new int[][] {{20, 20}, {50, 60}}), 480, 640, 0, 0, 0),
        };
        // The application's threads first, each check bounded in time.
        int threadFailures = new AppThreadsCheck(dir).run(millis);
        if (threadFailures > 0) {
            System.out.println("FAIL: " + threadFailures + " checks of the application's threads failed");
            System.exit(1);
        }
        IdentityDoc.init(CONTEXT, upright, null);
        final long end = System.nanoTime() + millis * 1_000_000L;
        AtomicReference<Throwable> failure = new AtomicReference<>();
        final int[] framesRun = new int[2];

        Thread camera = new Thread(() -> {
            MeddlingDelegate d = new MeddlingDelegate(1, models);
            IdentityDoc.config(d, new Config(GUIDE));
            Random random = new Random(2);
            // Storms can keep every scan from finishing before the end; then the
            // camera goes on alone, restoring what a meddle released, until a
            // capture comes (bounded, so that a detector that never finishes fails).
            final long last = end + 60_000_000_000L;
            while (failure.get() == null) {
                long now = System.nanoTime();
                boolean overtime = now >= end;
                if (overtime && (FINISHES.get() > 0 || now >= last)) break;
                // Mostly the card held in the guide, so that finishes come.
                Frame f = frames[overtime || random.nextInt(16) < 15 ? 0 : 1 + random.nextInt(3)];
                boolean ran = IdentityDoc.processImage(f);
                framesRun[0]++;
                if (overtime && !ran) {
                    IdentityDoc.init(CONTEXT, upright, null);
                    IdentityDoc.config(d, new Config(GUIDE));
                } else if (random.nextInt(16) == 0) {
                    IdentityDoc.config(d, new Config(GUIDE));
                }
            }
        }, "camera");
        Thread ui = new Thread(() -> {
            MeddlingDelegate d = new MeddlingDelegate(3, models);
            Random random = new Random(4);
            // Calm spells (frames and new delegates only) let the camera's scans
            // finish; storms in between release, reload and reset at random.
            while (System.nanoTime() < end && failure.get() == null) {
                boolean storm = (System.nanoTime() / 1_000_000L) % 250 >= 200;
                int op = random.nextInt(storm ? 5 : 4);
                switch (storm || op < 2 ? op : -1) {
                    case 0: IdentityDoc.config(d, new Config(GUIDE)); break;
                    case 1: IdentityDoc.processImage(frames[random.nextInt(2)]); framesRun[1]++; break;
                    case 2: IdentityDoc.release(); break;
                    case 3: IdentityDoc.init(CONTEXT, models[random.nextInt(models.length)], null); break;
                    case 4: IdentityDoc.reset(); break;
                    default:
                        try {
                            Thread.sleep(1);
                        } catch (InterruptedException e) {
                            return;
                        }
                        break;
                }
            }
        }, "interface");
        for (Thread t : new Thread[] {camera, ui}) {
            t.setUncaughtExceptionHandler((thread, e) -> failure.compareAndSet(null, e));
            t.start();
        }
        camera.join();
        ui.join();
        if (failure.get() != null) {
            System.out.println("FAIL: " + failure.get());
            System.exit(1);
        }

        // The detector is whole afterwards.
        RecordingDelegate d = new RecordingDelegate();
        IdentityDoc.reset();
        boolean ok = IdentityDoc.init(CONTEXT, upright, null) && IdentityDoc.config(d, new Config(GUIDE));
        ok = ok && IdentityDoc.processImage(frames[1]);
        List<String> calls = d.take();
        IdentityDoc.release();
        // The run must have reached the delegates' calls from inside handleFinish.
        if (FINISHES.get() == 0) {
            System.out.println("FAIL: no frame was captured during the stress");
            System.exit(1);
        }
        if (!ok || !calls.equals(List.of("handleUpdate"))) {
            System.out.println("FAIL: after the stress the detector answers " + calls);
            System.exit(1);
        }
        System.out.printf("stress checks passed: %d camera frames, %d interface frames, %d captures%n", framesRun[0],
                          framesRun[1], FINISHES.get());
    }
}
