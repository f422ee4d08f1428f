import android.content.Context;
import com.vostra.quil.verify.base.algorithm.doc.Attr;
import com.vostra.quil.verify.base.algorithm.doc.Config;
import com.vostra.quil.verify.base.algorithm.doc.Frame;
import com.vostra.quil.verify.base.algorithm.doc.IDocDelegate;
import com.vostra.quil.verify.base.algorithm.doc.Info;
import com.vostra.quil.verify.base.algorithm.doc.State;
import com.vostra.quil.verify.service.ocr.IdentityDoc;
import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.image.BufferedImage;
import java.io.File;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import javax.imageio.ImageIO;
import quiltest.Sequence;

// Plays the camera sequences through the detector exactly as an application
// does: rotation 90, the guide of seq.json, one frame after the other. Prints
// one line per frame and writes the first captured frame as a PNG with the
// detected corners and the guide drawn on it.
// Arguments: model directory, frames directory, PNG path.
public final class DetectorDemo implements IDocDelegate {
    private final List<String> words = new ArrayList<>();
    private Info captured;

    @Override
    public void handleEvent(int code, String message) {
        String name = code == -1 ? "NO_CARD" : code == 0 ? "MULTIPLE_CARDS" : code == 3 ? "CARDS_NOT_CORRECT" : "";
        words.add("event " + code + " " + name);
    }

    @Override
    public void handleUpdate(State state, Attr attr) {
        float[] p = attr.points;
        words.add(String.format("corners (%.0f,%.0f) (%.0f,%.0f) (%.0f,%.0f) (%.0f,%.0f)",
                                p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]));
    }

    @Override
    public void handleFinish(int code, Info info) {
        words.add("finish");
        if (captured == null) {
            captured = info;
        }
    }

    // Minor page faults of this process so far (field 10 of /proc/self/stat), -1 where unreadable.
    private static long minorFaults() {
        try {
            String stat = new String(java.nio.file.Files.readAllBytes(Paths.get("/proc/self/stat")));
            String[] fields = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
            return Long.parseLong(fields[7]);
        } catch (Exception e) {
            return -1;
        }
    }

    public static void main(String[] args) throws Exception {
        Path models = Paths.get(args[0]);
        Path frames = Paths.get(args[1]);
        File png = new File(args[2]);
        DetectorDemo demo = new DetectorDemo();
        if (!IdentityDoc.init(new Context(), models.toString(), null)) {
            System.out.println("the card model could not be loaded from " + models);
            System.exit(1);
        }
        float[] firstGuide = null;
        List<Long> times = new ArrayList<>(), faults = new ArrayList<>();
        for (String name : new String[] {"card_into_guide", "card_turned_90", "no_card"}) {
            Sequence seq = new Sequence(frames.resolve(name));
            float[] guide = seq.guide();
            if (firstGuide == null) {
                firstGuide = guide;
            }
            IdentityDoc.config(demo, new Config(guide));
            IdentityDoc.reset();
            System.out.println("== " + name + " (" + seq.width + " x " + seq.height + ", rotation " + seq.rotation + ")");
            for (Map<String, Object> f : seq.frames()) {
                byte[] nv21 = seq.frameBytes(f);
                Frame frame = new Frame(nv21, seq.width, seq.height, seq.rotation, 0, 0);
                long faultsBefore = minorFaults();
                long start = System.nanoTime();
                boolean ok = IdentityDoc.processImage(frame);
                long micros = (System.nanoTime() - start) / 1000;
                long frameFaults = minorFaults() - faultsBefore;
                times.add(micros);
                faults.add(frameFaults);
                String file = ((String) f.get("file")).replace(".nv21.gz", "");
                System.out.printf("%s %s %5.1f ms %4d faults  %s%n", name, file, micros / 1000.0, frameFaults,
                                  ok ? String.join(", ", demo.words) : "frame not processed");
                demo.words.clear();
            }
        }
        IdentityDoc.release();
        java.util.Collections.sort(times);
        java.util.Collections.sort(faults);
        System.out.printf("per frame: median %.2f ms, fastest %.2f ms, median %d minor page faults (%d frames)%n",
                          times.get(times.size() / 2) / 1000.0, times.get(0) / 1000.0, faults.get(faults.size() / 2),
                          times.size());
        if (demo.captured == null) {
            System.out.println("no frame was captured");
            System.exit(1);
        }
        writeCapture(demo.captured, firstGuide, png);
        System.out.println("first captured frame with its corners and the guide: " + png.getAbsolutePath());
    }

    private static void writeCapture(Info info, float[] guide, File png) throws Exception {
        Frame f = info.frame;
        BufferedImage image = new BufferedImage(f.width, f.height, BufferedImage.TYPE_INT_RGB);
        for (int y = 0; y < f.height; y++) {
            for (int x = 0; x < f.width; x++) {
                int i = 3 * (y * f.width + x);
                image.setRGB(x, y, (f.data[i] & 0xff) << 16 | (f.data[i + 1] & 0xff) << 8 | (f.data[i + 2] & 0xff));
            }
        }
        Graphics2D g = image.createGraphics();
        g.setStroke(new BasicStroke(3));
        g.setColor(Color.YELLOW);
        polygon(g, guide, f.width, f.height);
        g.setColor(Color.GREEN);
        polygon(g, info.attr.points, 1, 1);
        g.dispose();
        png.getAbsoluteFile().getParentFile().mkdirs();
        ImageIO.write(image, "png", png);
    }

    // Four (x, y) corners, scaled by (sx, sy), joined in order.
    private static void polygon(Graphics2D g, float[] p, float sx, float sy) {
        for (int k = 0; k < 4; k++) {
            int n = (k + 1) % 4;
            g.drawLine(Math.round(p[2 * k] * sx), Math.round(p[2 * k + 1] * sy), Math.round(p[2 * n] * sx),
                       Math.round(p[2 * n + 1] * sy));
        }
    }
}
