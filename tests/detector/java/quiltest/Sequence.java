package quiltest;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.zip.GZIPInputStream;

// One folder of camera frames: its seq.json and its gzip-compressed NV21 frames.
public final class Sequence {
    public final Path dir;
    public final Map<String, Object> seq;
    public final int width;
    public final int height;
    public final int rotation;

    @SuppressWarnings("unchecked")
    public Sequence(Path dir) throws IOException {
        this.dir = dir;
        this.seq = (Map<String, Object>) MiniJson.parse(
            new String(Files.readAllBytes(dir.resolve("seq.json")), StandardCharsets.UTF_8));
        this.width = ((Double) seq.get("width")).intValue();
        this.height = ((Double) seq.get("height")).intValue();
        this.rotation = ((Double) seq.get("rotation")).intValue();
    }

    public String name() {
        return dir.getFileName().toString();
    }

    public float[] guide() {
        List<?> points = (List<?>) seq.get("guide_points");
        float[] out = new float[points.size()];
        for (int i = 0; i < out.length; i++) {
            out[i] = ((Double) points.get(i)).floatValue();
        }
        return out;
    }

    @SuppressWarnings("unchecked")
    public List<Map<String, Object>> frames() {
        return (List<Map<String, Object>>) seq.get("frames");
    }

    public byte[] frameBytes(Map<String, Object> frame) throws IOException {
        try (InputStream in = new GZIPInputStream(Files.newInputStream(dir.resolve((String) frame.get("file"))))) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            byte[] buf = new byte[65536];
            int n;
            while ((n = in.read(buf)) > 0) {
                out.write(buf, 0, n);
            }
            return out.toByteArray();
        }
    }

    // The calls seq.json expects, as "handleUpdate", "handleFinish" or "handleEvent <code>".
    public static List<String> expectedCalls(Map<String, Object> frame) {
        List<String> calls = new ArrayList<>();
        Object expected = frame.get("expected_calls_if_detector_exact");
        if (expected == null) {
            return null;
        }
        for (Object c : (List<?>) expected) {
            List<?> call = (List<?>) c;
            String name = (String) call.get(0);
            calls.add(call.size() > 1 ? name + " " + ((Double) call.get(1)).intValue() : name);
        }
        return calls;
    }

    // The drawn corners of the frame's first card in the turned frame, or null.
    public static double[] drawnCorners(Map<String, Object> frame) {
        List<?> cards = (List<?>) frame.get("cards");
        if (cards.isEmpty()) {
            return null;
        }
        List<?> corners = (List<?>) ((Map<?, ?>) cards.get(0)).get("corners_rotated");
        double[] out = new double[8];
        for (int k = 0; k < 4; k++) {
            List<?> p = (List<?>) corners.get(k);
            out[2 * k] = (Double) p.get(0);
            out[2 * k + 1] = (Double) p.get(1);
        }
        return out;
    }
}
