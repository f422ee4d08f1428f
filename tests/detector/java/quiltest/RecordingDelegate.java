package quiltest;

import com.vostra.quil.verify.base.algorithm.doc.Attr;
import com.vostra.quil.verify.base.algorithm.doc.IDocDelegate;
import com.vostra.quil.verify.base.algorithm.doc.Info;
import com.vostra.quil.verify.base.algorithm.doc.State;
import java.util.ArrayList;
import java.util.List;

// Keeps every up-call in order: "handleUpdate", "handleFinish", "handleEvent <code>".
public class RecordingDelegate implements IDocDelegate {
    public final List<String> calls = new ArrayList<>();
    public float[] lastPoints;
    public Info lastInfo;
    public int finishCode = -99;

    @Override
    public void handleEvent(int code, String message) {
        if (!"Event Message".equals(message)) {
            throw new AssertionError("event message " + message);
        }
        calls.add("handleEvent " + code);
    }

    @Override
    public void handleUpdate(State state, Attr attr) {
        if (state == null || attr == null) {
            throw new AssertionError("update without state or attr");
        }
        calls.add("handleUpdate");
        lastPoints = attr.points.clone();
    }

    @Override
    public void handleFinish(int code, Info info) {
        calls.add("handleFinish");
        finishCode = code;
        lastInfo = info;
    }

    public List<String> take() {
        List<String> out = new ArrayList<>(calls);
        calls.clear();
        return out;
    }
}
