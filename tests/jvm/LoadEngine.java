// Loads the shipped engine library the way an application does and reports
// whether the virtual machine accepted it.
public class LoadEngine {
    public static void main(String[] args) {
        System.loadLibrary("VostraKVX");
        System.out.println();
        System.out.println("engine loaded");
    }
}
