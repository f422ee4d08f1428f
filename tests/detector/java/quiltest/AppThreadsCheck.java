package quiltest;

import android.content.Context;
import com.vostra.quil.verify.base.algorithm.doc.Attr;
import com.vostra.quil.verify.base.algorithm.doc.Config;
import com.vostra.quil.verify.base.algorithm.doc.Frame;
import com.vostra.quil.verify.base.algorithm.doc.IDocDelegate;
import com.vostra.quil.verify.base.algorithm.doc.Info;
import com.vostra.quil.verify.base.algorithm.doc.State;
import com.vostra.quil.verify.service.ocr.IdentityDoc;
import java.lang.ref.WeakReference;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;

// The natives on a camera thread and an interface thread as applications use
// them: delegates that lock the application's objects or wait for the
// interface thread while it stops the scan, a fair turn for the interface
// thread's calls, no up-call to a delegate once it is gone, and every native
// called from inside an up-call. Each wait is bounded: a deadlock fails with
// its name instead of hanging the run.
final class AppThreadsCheck {
    private static final float[] GUIDE = {0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f};
    private static final Context CONTEXT = new Context();
    private static final long BOUND_MS = 10_000;
    // A call whose thread waited longer than this for a processor may have let
    // frames pass before it reached the detector: the scheduler's doing.
    private static final long PREEMPTED_NS = 1_000_000;

    // Nanoseconds this thread has spent runnable but off the processor (the
    // kernel's run-queue wait), -1 where the kernel does not say.
    private static long waitedForProcessor() {
        try {
            String[] fields = new String(Files.readAllBytes(Paths.get("/proc/thread-self/schedstat"))).trim().split(" ");
            return Long.parseLong(fields[1]);
        } catch (Exception e) {
            return -1;
        }
    }

    private final String upright;
    private final String turned;
    private final Frame card;
    private final Frame none;
    private int failures = 0;

    AppThreadsCheck(String models) {
        upright = models + "/upright";
        turned = models + "/turned";
        card = new Frame(Nv21.spotFrame(new int[][] {{30, 40}}), 480, 640, 0, 0, 0);
        none = new Frame(Nv21.spotFrame(new int[][] {}), 480, 640, 0, 0, 0);
    }

    // Up-calls in order, from any thread; `gone` is set once release() or
    // config() with another delegate has returned.
    static class Delegate implements IDocDelegate {
        final List<String> calls = Collections.synchronizedList(new ArrayList<>());
        volatile boolean gone = false;
        final AtomicInteger lateCalls = new AtomicInteger();

        void enter(String call) {
            if (gone) lateCalls.incrementAndGet();
            calls.add(call);
        }

        @Override
        public void handleEvent(int code, String message) {
            enter("handleEvent " + code);
        }

        @Override
        public void handleUpdate(State state, Attr attr) {
            enter("handleUpdate");
        }

        @Override
        public void handleFinish(int code, Info info) {
            enter("handleFinish");
        }

        List<String> take() {
            synchronized (calls) {
                List<String> out = new ArrayList<>(calls);
                calls.clear();
                return out;
            }
        }
    }

    private void check(boolean ok, String what) {
        if (!ok) {
            failures++;
            System.out.println("FAIL: " + what);
        }
    }

    // A deadlock leaves threads stuck inside the natives: report and stop the VM.
    private static void joinWithin(String what, Thread... threads) throws InterruptedException {
        long deadline = System.nanoTime() + BOUND_MS * 1_000_000L;
        for (Thread t : threads) {
            t.join(Math.max(1, (deadline - System.nanoTime()) / 1_000_000L));
            if (t.isAlive()) {
                StringBuilder where = new StringBuilder();
                for (StackTraceElement e : t.getStackTrace()) where.append("\n    at ").append(e);
                System.out.println("FAIL: deadlock in " + what + ": thread " + t.getName() + " stuck for "
                                   + BOUND_MS + " ms" + where);
                System.out.flush();
                Runtime.getRuntime().halt(1);
            }
        }
    }

    private static Thread start(String name, Runnable body, AtomicReference<Throwable> failure) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.setUncaughtExceptionHandler((thread, e) -> failure.compareAndSet(null, e));
        t.start();
        return t;
    }

    // Whether the delegates made for one check can be collected once the
    // natives are done with them (the global references were deleted).
    private void collected(String what, List<WeakReference<Object>> refs) throws InterruptedException {
        for (int i = 0; i < 100; i++) {
            boolean all = true;
            for (WeakReference<Object> r : refs) all &= r.get() == null;
            if (all) return;
            System.gc();
            Thread.sleep(10);
        }
        check(false, what + ": a released delegate is still referenced by the detector");
    }

    // The application's stop() and the delegate lock one object: while the
    // camera's handleEvent waits for it, the interface thread holds it and
    // calls release(). The frame's handleUpdate then goes nowhere.
    private List<WeakReference<Object>> delegateAndStopOnOneLock() throws InterruptedException {
        check(IdentityDoc.init(CONTEXT, turned, null), "init of the turned model");
        final Object screen = new Object();
        Delegate d = new Delegate() {
            @Override
            public void handleEvent(int code, String message) {
                super.handleEvent(code, message);
                synchronized (screen) {
                    calls.add("screen");
                }
            }
        };
        IdentityDoc.config(d, new Config(GUIDE));
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Thread[] camera = new Thread[1];
        Thread ui = start("interface", () -> {
            synchronized (screen) {
                camera[0] = start("camera", () -> IdentityDoc.processImage(card), failure);
                long until = System.nanoTime() + BOUND_MS * 1_000_000L;
                while (camera[0].getState() != Thread.State.BLOCKED && camera[0].isAlive()
                       && System.nanoTime() < until) {
                    Thread.onSpinWait();
                }
                IdentityDoc.release();
                d.gone = true;
            }
        }, failure);
        joinWithin("a delegate and stop() locking one object", ui);
        joinWithin("a delegate and stop() locking one object", camera[0]);
        check(failure.get() == null, "one lock: " + failure.get());
        List<String> got = d.take();
        check(got.equals(List.of("handleEvent 3", "screen")), "one lock: up-calls " + got);
        check(d.lateCalls.get() == 0, "one lock: an up-call began after release() had returned");
        return List.of(new WeakReference<>(d));
    }

    // The delegate posts to the interface thread and waits for it, as views
    // are updated; the interface thread has release() or config() of another
    // delegate queued before that post. The rest of the frame goes to the
    // delegate then current.
    private List<WeakReference<Object>> delegateWaitingForInterface(String change) throws Exception {
        check(IdentityDoc.init(CONTEXT, turned, null), "init of the turned model");
        ExecutorService ui = Executors.newSingleThreadExecutor(r -> {
            Thread t = new Thread(r, "interface");
            t.setDaemon(true);
            return t;
        });
        Delegate next = new Delegate();
        AtomicReference<String> waited = new AtomicReference<>("no up-call");
        Delegate d = new Delegate() {
            @Override
            public void handleEvent(int code, String message) {
                super.handleEvent(code, message);
                Delegate self = this;
                ui.submit(() -> {
                    if (change.equals("release")) {
                        IdentityDoc.release();
                    } else {
                        IdentityDoc.config(next, new Config(GUIDE));
                    }
                    self.gone = true;
                });
                Future<?> view = ui.submit(() -> calls.add("view"));
                try {
                    view.get(BOUND_MS / 2, TimeUnit.MILLISECONDS);
                    waited.set("ok");
                } catch (TimeoutException e) {
                    waited.set("the interface thread never ran the view update (deadlock)");
                } catch (Exception e) {
                    waited.set(e.toString());
                }
            }
        };
        IdentityDoc.config(d, new Config(GUIDE));
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Thread camera = start("camera", () -> IdentityDoc.processImage(card), failure);
        joinWithin("a delegate waiting for the interface thread's " + change + "()", camera);
        check(failure.get() == null, change + " from the interface thread: " + failure.get());
        check(waited.get().equals("ok"), change + " from the interface thread: " + waited.get());
        List<String> got = d.take();
        check(got.equals(List.of("handleEvent 3", "view")), change + " from the interface thread: " + got);
        check(d.lateCalls.get() == 0, change + ": an up-call began after it had returned");
        List<String> rest = next.take();
        List<String> expect = change.equals("release") ? List.of() : List.of("handleUpdate");
        check(rest.equals(expect), change + " from the interface thread: the next delegate got " + rest);
        ui.shutdown();
        check(ui.awaitTermination(BOUND_MS, TimeUnit.MILLISECONDS), change + ": the interface thread ends");
        IdentityDoc.release();
        return List.of(new WeakReference<>(d), new WeakReference<>(next));
    }

    // Frames back to back on the camera thread while the interface thread
    // configures, releases, resets and reloads: each interface call waits at
    // most for the frame in progress, so no more than two frames start while
    // it waits; a delegate gets at most the up-call already under way after
    // it is gone.
    private void fairTurns(long millis) throws InterruptedException {
        check(IdentityDoc.init(CONTEXT, turned, null), "init of the turned model");
        // Large frames, so that a frame takes longer than the scheduler's
        // slices: a thread preempted between its count and its call does not
        // look like one kept waiting.
        final int k = 4;
        Frame big = new Frame(Nv21.spotFrame(new int[][] {{30, 40}}, k), 480 * k, 640 * k, 0, 0, 0);
        Delegate first = new Delegate();
        IdentityDoc.config(first, new Config(GUIDE));
        check(IdentityDoc.processImage(big), "fair turns: a large frame");
        List<String> got = first.take();
        check(got.equals(List.of("handleEvent 3", "handleUpdate")), "fair turns: a large frame sends " + got);
        final long end = System.nanoTime() + millis * 1_000_000L;
        AtomicInteger starts = new AtomicInteger();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        List<Delegate> retired = Collections.synchronizedList(new ArrayList<>());
        int[] worst = {0, 0};
        int[] preempted = {0};
        String[] worstCall = {"none"};
        Thread camera = start("camera", () -> {
            while (System.nanoTime() < end && failure.get() == null) {
                starts.incrementAndGet();
                IdentityDoc.processImage(big);
            }
        }, failure);
        Thread ui = start("interface", () -> {
            Random random = new Random(5);
            Delegate current = first;
            String[] names = {"config", "release", "reset", "init"};
            while (System.nanoTime() < end && failure.get() == null) {
                int op = random.nextInt(4);
                Delegate next = op == 0 ? new Delegate() : null;
                Config config = new Config(GUIDE);
                long queuedBefore = waitedForProcessor();
                int before = starts.get();
                switch (op) {
                    case 0: IdentityDoc.config(next, config); break;
                    case 1: IdentityDoc.release(); break;
                    case 2: IdentityDoc.reset(); break;
                    default: IdentityDoc.init(CONTEXT, turned, null); break;
                }
                int started = starts.get() - before;
                long queued = queuedBefore < 0 ? 0 : waitedForProcessor() - queuedBefore;
                if ((op == 0 || op == 1) && current != null) {
                    current.gone = true;
                    retired.add(current);
                    current = next;
                }
                if (op == 0 && current == null) current = next;
                worst[1]++;
                if (queued > PREEMPTED_NS) {
                    preempted[0]++;
                } else if (started > worst[0]) {
                    worst[0] = started;
                    worstCall[0] = names[op];
                }
                try {
                    Thread.sleep(random.nextInt(3));
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, failure);
        joinWithin("frames back to back with interface calls", camera, ui);
        check(failure.get() == null, "fair turns: " + failure.get());
        check(worst[1] > 0 && starts.get() > 0, "fair turns: nothing ran");
        check(worst[1] - preempted[0] >= 10, "fair turns: only " + (worst[1] - preempted[0]) + " of " + worst[1]
                                             + " interface calls ran without waiting for a processor");
        check(worst[0] <= 2, "fair turns: " + worst[0] + " frames started while " + worstCall[0]
                             + "() waited (at most 2)");
        int late = 0;
        synchronized (retired) {
            for (Delegate r : retired) late = Math.max(late, r.lateCalls.get());
        }
        check(late <= 1, "fair turns: a gone delegate got " + late + " up-calls (at most the one under way)");
        System.out.printf("fair turns: %d frames, %d interface calls (%d waited for a processor), at most %d frames"
                          + " started during one%n", starts.get(), worst[1], preempted[0], worst[0]);
        IdentityDoc.release();
    }

    // One delegate calls every native from inside its handleEvent; the nested
    // frame runs whole on the delegate it configured, and after release() the
    // outer frame's handleUpdate goes nowhere.
    private List<WeakReference<Object>> everyNativeFromAnUpCall() {
        check(IdentityDoc.init(CONTEXT, turned, null), "init of the turned model");
        Delegate second = new Delegate();
        List<Boolean> results = Collections.synchronizedList(new ArrayList<>());
        Delegate d = new Delegate() {
            @Override
            public void handleEvent(int code, String message) {
                super.handleEvent(code, message);
                IdentityDoc.reset();
                results.add(IdentityDoc.init(CONTEXT, upright, null));
                results.add(IdentityDoc.config(second, new Config(GUIDE)));
                results.add(IdentityDoc.processImage(none));
                IdentityDoc.release();
            }
        };
        IdentityDoc.config(d, new Config(GUIDE));
        check(IdentityDoc.processImage(card), "every native: the outer frame");
        check(results.equals(List.of(true, true, true)), "every native: results " + results);
        List<String> got = d.take();
        check(got.equals(List.of("handleEvent 3")), "every native: first delegate " + got);
        got = second.take();
        check(got.equals(List.of("handleEvent -1")), "every native: second delegate " + got);
        // The detector goes on afterwards, on the model loaded from the up-call.
        Delegate after = new Delegate();
        IdentityDoc.config(after, new Config(GUIDE));
        check(IdentityDoc.processImage(card), "every native: a frame afterwards");
        got = after.take();
        check(got.equals(List.of("handleUpdate")), "every native: afterwards " + got);
        IdentityDoc.release();
        return List.of(new WeakReference<>(d), new WeakReference<>(second), new WeakReference<>(after));
    }

    // Failures found, printed as they come.
    int run(long fairMillis) throws Exception {
        collected("one lock", delegateAndStopOnOneLock());
        for (String change : new String[] {"release", "config"}) {
            collected(change + " from the interface thread", delegateWaitingForInterface(change));
        }
        collected("every native", everyNativeFromAnUpCall());
        fairTurns(fairMillis);
        return failures;
    }
}
