package quiltest;

import android.content.Context;
import com.vostra.quil.verify.base.algorithm.doc.Attr;
import com.vostra.quil.verify.base.algorithm.doc.Config;
import com.vostra.quil.verify.base.algorithm.doc.Frame;
import com.vostra.quil.verify.base.algorithm.doc.IDocDelegate;
import com.vostra.quil.verify.base.algorithm.doc.Info;
import com.vostra.quil.verify.base.algorithm.doc.State;
import com.vostra.quil.verify.service.ocr.IdentityDoc;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.locks.LockSupport;

// What reaches a delegate once release() or config() of another delegate has
// returned, under storms of interface calls: two camera threads back to back
// with one thread configuring new delegates and one releasing, loading and
// failing to load; then one camera thread with one interface thread calling
// config, release, reset and init at random. After a drop has returned, each
// camera thread may make only the up-call it had already committed to (from a
// frame already handed over, not after an earlier up-call of that frame still
// running at the drop), and no drop may wait for a delegate's code: delegates
// now and then block until their own drop has returned. Arguments: the
// directory of the hand-built models, the length of each storm in milliseconds.
public final class DropStorms {
    private static final float[] GUIDE = {0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f};
    private static final Context CONTEXT = new Context();
    private static final long BOUND_MS = 10_000;
    private static int failures = 0;

    private static void check(boolean ok, String what) {
        if (!ok) {
            failures++;
            System.out.println("FAIL: " + what);
        }
    }

    private static final class UpCall {
        final Delegate delegate;
        final int frame;
        final long start;
        final long end;

        UpCall(Delegate delegate, int frame, long start, long end) {
            this.delegate = delegate;
            this.frame = frame;
            this.start = start;
            this.end = end;
        }
    }

    // Written only by its own thread, read once every thread has ended.
    private static final class Camera {
        final List<Long> entered = new ArrayList<>();
        final List<UpCall> calls = new ArrayList<>();
    }

    private static final ThreadLocal<Camera> CAMERA = new ThreadLocal<>();

    private final class Delegate implements IDocDelegate {
        private boolean dropped = false; // guarded by this
        private long droppedAt;

        private void upCall() {
            long start = System.nanoTime();
            synchronized (this) {
                // Now and then the delegate waits for the interface thread to be done with it.
                if (upCalls.incrementAndGet() % 8 == 3) {
                    blocks.incrementAndGet();
                    long until = start + 5_000_000_000L;
                    while (!dropped && System.nanoTime() < until) {
                        try {
                            wait(Math.max(1, (until - System.nanoTime()) / 1_000_000L));
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                    if (!dropped) dropWaits.incrementAndGet();
                }
            }
            Camera cam = CAMERA.get();
            cam.calls.add(new UpCall(this, cam.entered.size() - 1, start, System.nanoTime()));
        }

        synchronized void markDropped() {
            dropped = true;
            droppedAt = System.nanoTime();
            notifyAll();
        }

        @Override
        public void handleEvent(int code, String message) {
            upCall();
        }

        @Override
        public void handleUpdate(State state, Attr attr) {
            upCall();
        }

        @Override
        public void handleFinish(int code, Info info) {
            upCall();
        }
    }

    private final String name;
    private final List<Camera> cameras = new ArrayList<>();
    private final List<Delegate> delegates = new ArrayList<>();
    private final AtomicInteger upCalls = new AtomicInteger();
    private final AtomicInteger blocks = new AtomicInteger();
    private final AtomicInteger dropWaits = new AtomicInteger();
    private final Object control = new Object(); // the interface threads' drops, one at a time
    private Delegate current = null;
    private volatile boolean running = true;

    private DropStorms(String name, int cameraCount) {
        this.name = name;
        for (int i = 0; i < cameraCount; i++) cameras.add(new Camera());
    }

    // Under control: the current delegate is dropped once the native has returned.
    private void dropped(Delegate next) {
        if (current != null) current.markDropped();
        current = next;
    }

    private void configNew() {
        synchronized (control) {
            Delegate d = new Delegate();
            delegates.add(d);
            IdentityDoc.config(d, new Config(GUIDE));
            dropped(d);
        }
    }

    private void release() {
        synchronized (control) {
            IdentityDoc.release();
            dropped(null);
        }
    }

    private Runnable camera(int index, Frame frame) {
        return () -> {
            Camera cam = cameras.get(index);
            CAMERA.set(cam);
            while (running) {
                cam.entered.add(System.nanoTime());
                IdentityDoc.processImage(frame);
            }
        };
    }

    private void check() {
        int calls = 0, late = 0;
        long latest = 0;
        for (int k = 0; k < cameras.size(); k++) {
            Camera cam = cameras.get(k);
            for (int i = 0; i < cam.calls.size(); i++) {
                UpCall c = cam.calls.get(i);
                calls++;
                synchronized (c.delegate) {
                    if (!c.delegate.dropped) {
                        check(false, name + ": a delegate was never dropped");
                        continue;
                    }
                }
                long droppedAt = c.delegate.droppedAt;
                if (c.start - droppedAt <= 0) continue;
                late++;
                latest = Math.max(latest, c.start - droppedAt);
                check(cam.entered.get(c.frame) - droppedAt < 0,
                      name + ": camera " + k + " reached a dropped delegate from a frame handed over later");
                UpCall before = i > 0 ? cam.calls.get(i - 1) : null;
                if (before != null && before.frame == c.frame) {
                    check(before.end - droppedAt < 0, name + ": camera " + k + " reached a dropped delegate with a"
                                                      + " call it began after the drop (it was still in the frame's"
                                                      + " previous up-call)");
                }
            }
        }
        check(dropWaits.get() == 0, name + ": " + dropWaits.get() + " drops waited for a delegate's code");
        check(calls >= 24, name + ": too few up-calls were made (" + calls + ")");
        check(blocks.get() >= 2, name + ": too few delegates blocked in an up-call (" + blocks.get() + ")");
        int frames = 0;
        for (Camera cam : cameras) frames += cam.entered.size();
        System.out.printf("%s: %d frames, %d delegates, %d up-calls, %d after their delegate's drop (%.3f ms at most)%n",
                          name, frames, delegates.size(), calls, late, latest / 1e6);
    }

    // A deadlock leaves threads stuck inside the natives: report and stop the VM.
    private static void joinWithin(String what, Thread t) throws InterruptedException {
        t.join(BOUND_MS);
        if (t.isAlive()) {
            StringBuilder where = new StringBuilder();
            for (StackTraceElement e : t.getStackTrace()) where.append("\n    at ").append(e);
            System.out.println("FAIL: deadlock in " + what + ": thread " + t.getName() + " stuck for " + BOUND_MS
                               + " ms" + where);
            System.out.flush();
            Runtime.getRuntime().halt(1);
        }
    }

    // Runs the threads for millis and until enough has happened (a slow or
    // loaded machine makes few frames; bounded), stops the interface threads,
    // releases the last delegate (freeing one still waiting for its drop),
    // then the cameras. Nothing is measured against either time.
    private void run(long millis, Frame frame, Runnable... interfaceLoops) throws InterruptedException {
        AtomicReference<Throwable> failure = new AtomicReference<>();
        List<Thread> cams = new ArrayList<>(), uis = new ArrayList<>();
        for (int i = 0; i < cameras.size(); i++) cams.add(new Thread(camera(i, frame), "camera " + i));
        for (Runnable loop : interfaceLoops) {
            uis.add(new Thread(() -> {
                while (running) {
                    loop.run();
                    LockSupport.parkNanos(300_000);
                }
            }, "interface"));
        }
        for (List<Thread> ts : List.of(cams, uis)) {
            for (Thread t : ts) {
                t.setDaemon(true);
                t.setUncaughtExceptionHandler((thread, e) -> failure.compareAndSet(null, e));
            }
        }
        configNew();
        for (Thread t : cams) t.start();
        for (Thread t : uis) t.start();
        long start = System.nanoTime();
        Thread.sleep(millis);
        while ((upCalls.get() < 24 || blocks.get() < 2) && System.nanoTime() - start < 60_000_000_000L) {
            Thread.sleep(10);
        }
        running = false;
        for (Thread t : uis) joinWithin(name, t);
        release();
        for (Thread t : cams) joinWithin(name, t);
        check(failure.get() == null, name + ": " + failure.get());
        check();
    }

    public static void main(String[] args) throws Exception {
        String dir = args[0];
        long millis = Long.parseLong(args[1]);
        String upright = dir + "/upright", turned = dir + "/turned";
        String[] failing = {dir + "/corrupt", dir + "/missing"};
        // A card turned by 90: an event and an update per frame.
        Frame card = new Frame(Nv21.spotFrame(new int[][] {{30, 40}}), 480, 640, 0, 0, 0);
        check(IdentityDoc.init(CONTEXT, turned, null), "init of the turned model");

        DropStorms two = new DropStorms("two cameras", 2);
        Random random = new Random(7);
        two.run(millis, card, two::configNew, () -> {
            int op = random.nextInt(8);
            if (op < 4) {
                two.release();
            } else {
                // Mostly a model that loads, so that frames reach the delegates.
                IdentityDoc.init(CONTEXT, op < 7 ? (op % 2 == 0 ? turned : upright) : failing[random.nextInt(2)],
                                 null);
            }
        });

        check(IdentityDoc.init(CONTEXT, turned, null), "init of the turned model");
        DropStorms one = new DropStorms("one camera", 1);
        Random churn = new Random(11);
        one.run(millis, card, () -> {
            switch (churn.nextInt(4)) {
                case 0: one.configNew(); break;
                case 1: one.release(); break;
                case 2: IdentityDoc.reset(); break;
                default: IdentityDoc.init(CONTEXT, churn.nextBoolean() ? turned : upright, null); break;
            }
        });

        if (failures > 0) {
            System.out.println(failures + " checks failed");
            System.exit(1);
        }
        System.out.println("drop storms passed");
    }
}
