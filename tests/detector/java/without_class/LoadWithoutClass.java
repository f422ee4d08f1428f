// Loads the detector library where the class of its natives does not exist:
// the library must refuse to load cleanly (no crash, no pending exception).
public class LoadWithoutClass {
    public static void main(String[] args) {
        try {
            System.loadLibrary("quil_doc");
            System.out.println("FAIL: loaded without its class");
            System.exit(1);
        } catch (UnsatisfiedLinkError e) {
            System.out.println("refused: " + e.getMessage());
        }
    }
}
